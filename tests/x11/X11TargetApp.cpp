// The application that the X11 injection tests type into: a line field, a multi-line field, a
// password field and a button. Commands arrive one per line on standard input; answers go to
// standard output, one line each:
//   focus NAME   activates the window, focuses the field, answers "focused NAME"
//   dump         answers a JSON object with the text of each field
//   clear        empties every field, answers "cleared"
//   set NAME TEXT      makes TEXT (\n for a line break) the field's text, answers "set"
//   select NAME A B    selects characters A to B of the field, answers "selected"
//   copy         puts several formats on the clipboard (plain and rich text, bytes of an
//                own type), answers "copied" once it owns the clipboard
//   quit         ends the program
// On start it answers "ready PID" once its window is active.
#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Flushes after each line because standard output into a pipe is block-buffered: without it a test
// waiting for the answer would go on waiting. The byte count is passed explicitly, so the length
// of the array decides what is written, not a terminating null.
void answer(const QByteArray &line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

// Everything runs on one event loop: the notifier delivers commands, and timers poll for
// activation and focus, so no handler blocks. The handlers capture locals of main by reference,
// which holds because they only run inside exec().
int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"qc-x11-target"_s);

    QWidget window;
    window.setWindowTitle(u"Injection target"_s);
    // The layout belongs to the window, and addWidget makes the window the parent of each widget,
    // so all of them go with the window and need no delete.
    auto *layout = new QVBoxLayout(&window);
    auto *line = new QLineEdit;
    auto *multi = new QPlainTextEdit;
    auto *password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    auto *button = new QPushButton(u"Button"_s);
    layout->addWidget(line);
    layout->addWidget(multi);
    layout->addWidget(password);
    layout->addWidget(button);
    // The button is listed so that "focus" can reach it; "set" and "select" pass it over because
    // it is no QLineEdit.
    const QHash<QString, QWidget *> fields{
        {u"line"_s, line}, {u"multi"_s, multi}, {u"password"_s, password}, {u"button"_s, button}};

    window.resize(600, 400);
    window.show();

    // Announce readiness once the window manager has made the window active.
    auto *readyTimer = new QTimer(&app);
    // Activation is only a request, which the window manager may grant late or ignore, so every
    // tick checks the result and asks again. The timer stops before answering, which keeps "ready"
    // to a single line.
    QObject::connect(readyTimer, &QTimer::timeout, &app, [&window, readyTimer] {
        if (!window.isActiveWindow()) {
            window.activateWindow();
            return;
        }
        readyTimer->stop();
        answer("ready " + QByteArray::number(QApplication::applicationPid()));
    });
    readyTimer->start(20);

    // Holds input whose newline has not come yet. If one read brings "du" and the next
    // "mp\nquit\n", the second call runs dump and then quit.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app,
                     [&](QSocketDescriptor, QSocketNotifier::Type) {
                         char buffer[4096];
                         // Reads the descriptor directly: stdio could take several lines into its
                         // own buffer, and the notifier would not fire again for those.
                         const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
                         // Zero means that the other end closed the pipe, so the program ends with
                         // the test that started it. A read error ends it too.
                         if (got <= 0) {
                             QApplication::quit();
                             return;
                         }
                         pending.append(buffer, got);
                         qsizetype end;
                         while ((end = pending.indexOf('\n')) >= 0) {
                             // Decoding a whole line, not each read, keeps a UTF-8 character
                             // intact when two reads split it. Trimming also drops spaces at the
                             // end of a TEXT.
                             const QString command = QString::fromUtf8(pending.left(end)).trimmed();
                             // Removed before the command runs, so that the "continue" for an
                             // unknown field below cannot meet the same line again.
                             pending.remove(0, end + 1);
                             if (command == u"quit"_s) {
                                 QApplication::quit();
                             } else if (command == u"dump"_s) {
                                 // text() gives the password field's real content, not the dots it
                                 // displays. Compact output stays on one line, as a line break in
                                 // the multi-line field is escaped inside the JSON string.
                                 QJsonObject texts{{u"line"_s, line->text()},
                                                   {u"multi"_s, multi->toPlainText()},
                                                   {u"password"_s, password->text()}};
                                 answer(QJsonDocument(texts).toJson(QJsonDocument::Compact));
                             } else if (command == u"clear"_s) {
                                 line->clear();
                                 multi->clear();
                                 password->clear();
                                 answer("cleared");
                             } else if (command == u"copy"_s) {
                                 // The clipboard takes ownership of this object in setMimeData, so
                                 // it is not deleted here.
                                 auto *data = new QMimeData;
                                 data->setText(u"plain ✓"_s);
                                 data->setHtml(u"<b>rich ✓</b>"_s);
                                 // The length is given because the data starts with a null byte;
                                 // without it the array would end there and be empty.
                                 data->setData(u"application/x-qc-bytes"_s,
                                               QByteArray("\0\x01\xff\n\0", 5));
                                 QApplication::clipboard()->setMimeData(data);
                                 const bool owns = QApplication::clipboard()->ownsClipboard();
                                 answer(owns ? "copied" : "clipboard refused");
                             } else if (command.startsWith(u"set "_s) ||
                                        command.startsWith(u"select "_s)) {
                                 // value() yields an empty string for a missing word, and toInt()
                                 // turns that into 0, so short commands do not index out of range.
                                 const QStringList words = command.split(u' ');
                                 const QString name = words.value(1);
                                 const bool select = words.first() == u"select"_s;
                                 if (name == u"multi"_s) {
                                     if (select) {
                                         // The first setPosition moves anchor and cursor together,
                                         // the second only the cursor: "select multi 2 5" covers
                                         // characters 2, 3 and 4. textCursor() returns a copy,
                                         // hence the setTextCursor at the end.
                                         QTextCursor cursor = multi->textCursor();
                                         cursor.setPosition(words.value(2).toInt());
                                         cursor.setPosition(words.value(3).toInt(),
                                                            QTextCursor::KeepAnchor);
                                         multi->setTextCursor(cursor);
                                     } else {
                                         // Everything from the third word on is the text, spaces
                                         // included. A real line break would end the command, so
                                         // it travels as backslash and n and is turned back here.
                                         multi->setPlainText(
                                             command.section(u' ', 2).replace(u"\\n"_s, u"\n"_s));
                                     }
                                 } else if (auto *edit = qobject_cast<QLineEdit *>(fields.value(name))) {
                                     if (select)
                                         edit->setSelection(words.value(2).toInt(),
                                                            words.value(3).toInt() -
                                                                words.value(2).toInt());
                                     else
                                         edit->setText(command.section(u' ', 2));
                                 }
                                 answer(select ? "selected" : "set");
                             } else if (command.startsWith(u"focus "_s)) {
                                 const QString name = command.mid(6);
                                 QWidget *field = fields.value(name);
                                 if (!field) {
                                     answer("unknown " + name.toUtf8());
                                     continue;
                                 }
                                 window.raise();
                                 window.activateWindow();
                                 // The answer comes from a later tick, after this handler has
                                 // returned, so a command sent right behind "focus" may be
                                 // answered first. A test that depends on the focus has to wait
                                 // for "focused NAME".
                                 auto *focusTimer = new QTimer(&app);
                                 QObject::connect(focusTimer, &QTimer::timeout, &app,
                                                  [&window, field, name, focusTimer] {
                                                      if (!window.isActiveWindow()) {
                                                          window.activateWindow();
                                                          return;
                                                      }
                                                      // Focus is confirmed with hasFocus() before
                                                      // answering; if it has not arrived, the timer keeps
                                                      // running and the next tick tries again.
                                                      field->setFocus(Qt::OtherFocusReason);
                                                      if (!field->hasFocus())
                                                          return;
                                                      // The timer is still emitting the signal that runs
                                                      // this lambda, so it must not be deleted on the
                                                      // spot: name and focusTimer are captures that go
                                                      // with the connection. Deletion waits for the event
                                                      // loop.
                                                      focusTimer->deleteLater();
                                                      focusTimer->stop();
                                                      answer("focused " + name.toUtf8());
                                                  });
                                 focusTimer->start(20);
                             }
                         }
                     });
    return QApplication::exec();
}
