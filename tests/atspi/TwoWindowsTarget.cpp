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
// --kept-focus: the first window's field tells accessibility that it is focused whenever it
// is its window's focus, active or not (as a browser keeps a focused field in each window),
// and the second window holds no field, only a label, so that nothing announces a focus when
// the user moves there.
#include <QAccessibleWidget>
#include <QApplication>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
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

// The field of --kept-focus: a line edit's own accessibility, but focused while it is its
// window's focus widget, whether that window is active or not.
class KeptFocusAccessible final : public QAccessibleWidget,
                                  public QAccessibleTextInterface,
                                  public QAccessibleEditableTextInterface {
public:
    explicit KeptFocusAccessible(QLineEdit *edit)
        : QAccessibleWidget(edit, QAccessible::EditableText) {}

    void *interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = true;
        state.focusable = true;
        state.focused = widget()->window()->focusWidget() == widget();
        return state;
    }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Value ? edit()->text() : QAccessibleWidget::text(t);
    }

    void selection(int, int *start, int *end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return edit()->cursorPosition(); }
    void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
    QString text(int start, int end) const override { return edit()->text().mid(start, end - start); }
    int characterCount() const override { return int(edit()->text().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int *start, int *end) const override {
        *start = *end = 0;
        return {};
    }

    void deleteText(int start, int end) override { replaceText(start, end, {}); }
    void insertText(int offset, const QString &text) override { replaceText(offset, offset, text); }
    void replaceText(int start, int end, const QString &text) override {
        QString now = edit()->text();
        now.replace(start, end - start, text);
        edit()->setText(now);
        edit()->setCursorPosition(start + int(text.size()));
    }

private:
    QLineEdit *edit() const { return static_cast<QLineEdit *>(widget()); }
};

struct Document {
    std::unique_ptr<QWidget> window;
    QVBoxLayout *layout = nullptr;
    QLineEdit *field = nullptr;
};

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"qc-two-windows"_s);
    const bool keptFocus = QApplication::arguments().contains(u"--kept-focus"_s);
    QAccessible::installFactory([](const QString &className, QObject *object) -> QAccessibleInterface * {
        if (className == u"QLineEdit"_s && object->property("keptFocus").toBool())
            return new KeptFocusAccessible(static_cast<QLineEdit *>(object));
        return nullptr;
    });

    std::map<QString, Document> documents;
    for (const QString &name : {u"second"_s, u"first"_s}) {
        Document document;
        document.window = std::make_unique<QWidget>();
        document.window->setWindowTitle(u"quillcast-"_s + name);
        document.layout = new QVBoxLayout(document.window.get());
        document.field = new QLineEdit;
        if (keptFocus && name == u"first"_s)
            document.field->setProperty("keptFocus", true);
        if (keptFocus && name == u"second"_s) {
            // A field never shown: the label is all the user sees there.
            document.field->setParent(document.window.get());
            document.field->hide();
            document.layout->addWidget(new QLabel(u"Nothing to type in here"_s));
        } else {
            document.layout->addWidget(document.field);
        }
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
