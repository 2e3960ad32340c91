// One Qt process with two top-level windows, "first" and "second", each with a line field, as
// a user has two documents of one editor open. The same commands and answers as
// two_windows.py:
//   activate NAME   activates the window and focuses its field; "active NAME" once it is active
//   renew NAME      replaces the window's field by a new one, focused; "renewed NAME"
//   dialog NAME     opens a modal dialog with a field of its own over the window; "dialog NAME"
//                   once the dialog is active
//   undialog        closes the dialog; "undialog"
//   state           "state NAME": the window that is active ("none" when none is)
//   dump            a JSON object with the text of each field ("dialog" while one is open)
//   quit            ends the program
// On start it answers "ready PID" once one of its windows is active.
#include <QApplication>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

void answer(const QByteArray &line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Answers once window is active, asking for the activation again meanwhile.
void whenActive(QWidget *window, QByteArray line, std::function<void()> then = {}) {
    auto *timer = new QTimer(window);
    QObject::connect(timer, &QTimer::timeout, window, [window, timer, line, then] {
        if (!window->isActiveWindow()) {
            window->raise();
            window->activateWindow();
            return;
        }
        if (then)
            then();
        timer->deleteLater();
        timer->stop();
        answer(line);
    });
    timer->start(20);
}

struct Document {
    std::unique_ptr<QWidget> window;
    QVBoxLayout *layout = nullptr;
    QLineEdit *field = nullptr;
};

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"qc-two-windows"_s);

    std::map<QString, Document> documents;
    for (const QString &name : {u"second"_s, u"first"_s}) {
        Document document;
        document.window = std::make_unique<QWidget>();
        document.window->setWindowTitle(u"quillcast-"_s + name);
        document.layout = new QVBoxLayout(document.window.get());
        document.field = new QLineEdit;
        document.layout->addWidget(document.field);
        document.window->resize(500, 200);
        document.window->show();
        documents.emplace(name, std::move(document));
    }
    QPointer<QDialog> dialog;
    QPointer<QLineEdit> dialogField;

    // Either window may come up active: a Wayland compositor gives the focus as it sees fit.
    documents[u"first"_s].field->setFocus();
    documents[u"second"_s].field->setFocus();
    auto *readyTimer = new QTimer(&app);
    QObject::connect(readyTimer, &QTimer::timeout, &app, [readyTimer] {
        if (!QApplication::activeWindow())
            return;
        readyTimer->stop();
        answer("ready " + QByteArray::number(QApplication::applicationPid()));
    });
    readyTimer->start(20);

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&](QSocketDescriptor,
                                                                    QSocketNotifier::Type) {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QApplication::quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QStringList words =
                QString::fromUtf8(pending.left(end)).trimmed().split(u' ');
            pending.remove(0, end + 1);
            const QString command = words.value(0);
            const QString name = words.value(1);
            if (command == u"quit"_s) {
                QApplication::quit();
            } else if (command == u"dump"_s) {
                QJsonObject texts;
                for (const auto &[key, document] : documents)
                    texts.insert(key, document.field->text());
                if (dialogField)
                    texts.insert(u"dialog"_s, dialogField->text());
                answer(QJsonDocument(texts).toJson(QJsonDocument::Compact));
            } else if (command == u"state"_s) {
                QByteArray active = "none";
                for (const auto &[key, document] : documents)
                    if (document.window->isActiveWindow())
                        active = key.toUtf8();
                if (dialog && dialog->isActiveWindow())
                    active = "dialog";
                answer("state " + active);
            } else if (command == u"activate"_s && documents.count(name)) {
                Document &document = documents[name];
                document.window->raise();
                document.window->activateWindow();
                whenActive(document.window.get(), "active " + name.toUtf8(),
                           [field = document.field] { field->setFocus(); });
            } else if (command == u"renew"_s && documents.count(name)) {
                Document &document = documents[name];
                delete document.field;
                document.field = new QLineEdit;
                document.layout->addWidget(document.field);
                document.field->setFocus();
                answer("renewed " + name.toUtf8());
            } else if (command == u"dialog"_s && documents.count(name)) {
                dialog = new QDialog(documents[name].window.get());
                dialog->setWindowTitle(u"quillcast-dialog"_s);
                dialog->setModal(true);
                auto *layout = new QVBoxLayout(dialog);
                dialogField = new QLineEdit;
                layout->addWidget(dialogField);
                dialog->resize(300, 100);
                dialog->show();
                whenActive(dialog, "dialog " + name.toUtf8(),
                           [field = dialogField] { field->setFocus(); });
            } else if (command == u"undialog"_s) {
                delete dialog;
                answer("undialog");
            } else {
                answer("unknown " + command.toUtf8());
            }
        }
    });
    return QApplication::exec();
}
