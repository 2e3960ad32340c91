// How long a dictated text takes to show in real applications, beside a control of the same
// text without Quillcast.
//
// The built receiver runs as its own process (`quillcast --headless`) on the desktop around this
// program: an X11 one (scripts/with-x11) or a headless Wayland one (scripts/with-wayland). A
// phone of our own pairs over loopback TLS. Each application of the matrix is started on its
// own; then, in turns that alternate which goes first, the phone sends a text (timed to its
// receipt, and to the text showing in the field as AT-SPI reads it back), and the control enters
// another text of the same length:
//   X11      xclip -i, our sight of xclip owning the clipboard, xdotool key ctrl+v (ctrl+shift+v
//            in terminals), timed to the same read-back;
//   Wayland  AT-SPI insert_text into the same field from python, timed to the same read-back;
//            where the field takes no insertion, wl-copy and Ctrl+V from mutter's remote desktop.
// field_watch.py does the reading (and the Wayland control) in a process of its own, on the
// monotonic clock, so that this process keeps serving the clipboard meanwhile.
//
//   bench_apps [--rounds N] [--apps NAME,NAME] [--shots DIR]
//   (inside scripts/with-x11 or scripts/with-wayland; --shots keeps a screenshot per application)

#include "RealApplication.h"
#include "ReceiverProcess.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>


using namespace Qt::StringLiterals;
using namespace e2e;

namespace {

qint64 nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

realapps::Session session() {
    return realapps::currentSession();
}

bool wayland() {
    return session() == realapps::Session::wayland;
}

QString loadAverage() {
    QFile file(u"/proc/loadavg"_s);
    if (!file.open(QIODevice::ReadOnly))
        return u"?"_s;
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

double median(QList<double> values) {
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

QString ms(double value) {
    return value < 0 ? u"–"_s : QString::number(value, 'f', value < 10 ? 1 : 0);
}

// Spins the event loop until condition holds or the time is up.
bool spinUntil(const std::function<bool()> &condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct App {
    QString name; // in the catalogue of tests/support/RealApplication
    bool terminal = false;
    bool browser = false; // focuses its address bar first, the page's field a moment later
    bool onX11 = true;
    bool onWayland = false;
    bool insertsOnWayland = true; // its field takes an AT-SPI insertion there; else the paste
};

// The reader of field_watch.py, one JSON line each way.
class FieldWatch {
public:
    bool start() {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(u"/usr/bin/python3"_s, {QStringLiteral(QC_FIELD_WATCH)});
        return m_process.waitForStarted(10000);
    }
    ~FieldWatch() {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    void ask(const QJsonObject &request) {
        m_process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        m_process.waitForBytesWritten(1000);
    }
    // The next answer line; an empty object after timeoutMs. The event loop runs meanwhile.
    QJsonObject answer(int timeoutMs) {
        QByteArray line;
        spinUntil(
            [&] {
                if (m_process.canReadLine() || m_process.waitForReadyRead(0)) {
                    if (m_process.canReadLine())
                        line = m_process.readLine();
                }
                return !line.isEmpty() || m_process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return QJsonDocument::fromJson(line).object();
    }

private:
    QProcess m_process;
};

struct Row {
    QString app;
    QList<double> receipt, shown, control;
    int missed = 0, controlMissed = 0, refused = 0;
    QString role, note, controlNote;
};

class Bench {
public:
    Bench(const QString &dir, const QString &shots)
        : m_dir(dir), m_shots(shots), m_catalogue(dir, session()) {}

    QList<App> matrix() const {
        return {
            {u"gedit"_s, false, false, true, true},
            {u"mousepad"_s, false, false, true, true},
            {u"gnome-text-editor"_s, false, false, true, true},
            // Their fields answer an insertion with no (Chromium) or with yes and no change
            // (Firefox) on Wayland: the paste there, for the receiver as for the control.
            {u"chromium"_s, false, true, true, true, false},
            {u"firefox"_s, false, true, true, true, false},
            {u"writer"_s, false, false, true, true},
            // A sheet: the cell under the cursor takes a line of text (several lines would
            // open the text import dialog).
            {u"calc"_s, false, false, true, true, false},
            {u"xfce4-terminal"_s, true, false, true, false},
            {u"gnome-terminal"_s, true, false, true, false},
            {u"featherpad"_s, false, false, true, true},
        };
    }

    QString program(const App &app) const { return m_catalogue.launch(app.name).program; }

    bool startReceiver() {
        QProcessEnvironment session;
        if (wayland()) {
            session.insert(u"WAYLAND_DISPLAY"_s, qEnvironmentVariable("WAYLAND_DISPLAY"));
            session.insert(u"XDG_SESSION_TYPE"_s, u"wayland"_s);
        }
        m_receiver = std::make_unique<Receiver>(m_dir, m_dir + u"/store"_s, !wayland(),
                                                QStringList{}, false, session);
        // Accessibility on before any application starts, as a user who switched it on.
        QString problem;
        if (!m_receiver->pair(m_phone, &problem, {.requestAccess = true, .timeoutMs = 30000})) {
            std::fprintf(stderr, "bench_apps: %s\n", qPrintable(problem));
            return false;
        }
        // No text before the applications: the receiver is to know each application's focus
        // from its start on, as a user's first dictation finds it.
        QTest::qWait(1000);
        return m_watch.start();
    }

    Row run(const App &app, int rounds) {
        Row row{.app = app.name};
        realapps::Application process;
        if (!process.start(m_catalogue.launch(app.name), session(),
                           m_dir + u"/"_s + app.name + u".log"_s)) {
            row.note = u"did not start"_s;
            return row;
        }
        if (findField(app, 90000).isEmpty()) {
            row.note = u"no focused field within 90 s"_s;
            return row;
        }
        // A browser moves the focus from its address bar to the page; an office suite finishes
        // its start-up. Then the field is taken again.
        QTest::qWait(app.browser ? 4000 : 2000);
        const QJsonObject found = findField(app, 30000);
        if (found.isEmpty()) {
            row.note = u"the field went away"_s;
            return row;
        }
        row.role = found.value(u"role"_s).toString();

        // One turn of each first, not counted: the first delivery also finds the application.
        for (int round = -1; round < rounds; ++round) {
            const bool productFirst = round % 2 == 0;
            for (int half = 0; half < 2; ++half) {
                const bool product = (half == 0) == productFirst;
                const QString text = u" dictated words %1%2."_s.arg(product ? u"p"_s : u"c"_s)
                                         .arg(round + 1, 2, 10, QChar(u'0'));
                if (product)
                    product_(app, text, round >= 0 ? &row : nullptr);
                else
                    control(app, text, round >= 0 ? &row : nullptr);
            }
        }
        // What the user would see now, to look at (X11 only: the screen is Xvfb's).
        if (!m_shots.isEmpty() && !wayland() && QGuiApplication::primaryScreen())
            QGuiApplication::primaryScreen()->grabWindow(0).save(m_shots + u'/' + app.name +
                                                                 u".png"_s);
        return row;
    }

private:
    QJsonObject findField(const App &app, int timeoutMs) {
        QJsonObject request{{u"find"_s, 0}, {u"timeout"_s, timeoutMs / 1000.0}};
        if (app.browser)
            request.insert(u"multiline"_s, true);
        m_watch.ask(request);
        const QJsonObject answer = m_watch.answer(timeoutMs + 10000);
        return answer.value(u"found"_s).toBool() ? answer : QJsonObject{};
    }

    // Starts watching for text; false when the watcher did not take the request.
    bool watchFor(const QString &text) {
        m_watching = text;
        m_watch.ask({{u"watch"_s, text.trimmed()}, {u"timeout"_s, 10}});
        return m_watch.answer(10000).value(u"watching"_s).toBool();
    }

    // When the watched text showed; why not, in *why.
    std::optional<qint64> seen(QString *why = nullptr) {
        const QJsonObject answer = m_watch.answer(15000);
        if (!answer.contains(u"seen"_s)) {
            if (why)
                *why = answer.isEmpty() ? u"the reader did not answer"_s
                       : answer.value(u"ok"_s) == QJsonValue(false)
                           ? u"insert_text answered no"_s
                           : u"not shown within 10 s"_s;
            std::fprintf(stderr, "bench_apps: not shown: %s; the field's end: %s\n",
                         qPrintable(m_watching),
                         qPrintable(answer.value(u"missed"_s).toString().right(120)));
            return std::nullopt;
        }
        return qint64(answer.value(u"seen"_s).toDouble());
    }

    void product_(const App &app, const QString &text, Row *row) {
        findField(app, 10000);
        if (!watchFor(text))
            return;
        const qint64 start = nowNs();
        const std::optional<Packet> receipt = m_phone.send(transcript(text));
        const qint64 answered = nowNs();
        QString why;
        const std::optional<qint64> shown = seen(&why);
        if (row) {
            if (!receipt || !receipt->success) {
                ++row->refused;
                row->note = receipt ? receipt->text : u"no receipt"_s;
            } else {
                row->receipt << (answered - start) / 1e6;
            }
            if (shown) {
                row->shown << (*shown - start) / 1e6;
            } else {
                ++row->missed;
                // A refusal says more than its text's absence.
                if (receipt && receipt->success)
                    row->note = why;
                std::fprintf(stderr, "bench_apps: its receipt said: %s\n",
                             receipt ? qPrintable(receipt->text) : "(none)");
            }
        }
        // Past the clipboard's restore (1.5 s), so that it falls on neither side's turn.
        QTest::qWait(1800);
    }

    void control(const App &app, const QString &text, Row *row) {
        findField(app, 10000);
        std::optional<qint64> shown;
        QString why;
        qint64 start = 0;
        if (wayland()) {
            m_watching = text;
            start = nowNs();
            m_watch.ask({{app.insertsOnWayland ? u"insert"_s : u"paste"_s, text},
                         {u"terminal"_s, app.terminal},
                         {u"timeout"_s, 10}});
            shown = seen(&why);
        } else {
            if (!watchFor(text))
                return;
            QClipboard *clipboard = QGuiApplication::clipboard();
            int changes = 0;
            const QMetaObject::Connection counting = QObject::connect(
                clipboard, &QClipboard::changed, clipboard, [&changes](QClipboard::Mode mode) {
                    if (mode == QClipboard::Clipboard)
                        ++changes;
                });
            start = nowNs();
            QProcess xclip;
            xclip.start(u"xclip"_s, {u"-selection"_s, u"clipboard"_s, u"-i"_s});
            xclip.write(text.toUtf8());
            xclip.closeWriteChannel();
            xclip.waitForFinished(5000);
            // xclip's parent leaves before its child has told the X server: a chord at once
            // pastes the text before this one about one time in fifty.
            spinUntil([&] { return changes > 0; }, 3000);
            QObject::disconnect(counting);
            QProcess xdotool;
            xdotool.start(u"xdotool"_s, {u"key"_s, u"--clearmodifiers"_s,
                                         app.terminal ? u"ctrl+shift+v"_s : u"ctrl+v"_s});
            xdotool.waitForFinished(5000);
            shown = seen(&why);
        }
        if (row) {
            if (shown) {
                row->control << (*shown - start) / 1e6;
            } else {
                ++row->controlMissed;
                row->controlNote = why;
            }
        }
        QTest::qWait(300);
    }

    QString m_dir;
    QString m_shots;
    realapps::Catalogue m_catalogue;
    QString m_watching;
    std::unique_ptr<Receiver> m_receiver;
    Phone m_phone;
    FieldWatch m_watch;
};

} // namespace

int main(int argc, char *argv[]) {
    // The clipboard's owner is seen through Qt's X11 connection; on Wayland no window is needed.
    // The receiver and the applications get the session's own platform.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    qputenv("QT_QPA_PLATFORM", wayland() ? "offscreen" : "xcb");
    QGuiApplication application(argc, argv);
    if (platform.isEmpty())
        qunsetenv("QT_QPA_PLATFORM");
    else
        qputenv("QT_QPA_PLATFORM", platform);
    int rounds = 10;
    QStringList only;
    QString shots;
    const QStringList args = application.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == u"--rounds"_s)
            rounds = std::max(1, args.at(i + 1).toInt());
        if (args.at(i) == u"--apps"_s)
            only = args.at(i + 1).split(u',');
        if (args.at(i) == u"--shots"_s)
            shots = args.at(i + 1);
    }
    if (!wayland() && qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_apps: run inside scripts/with-x11 or scripts/with-wayland\n");
        return 2;
    }
    QTemporaryDir dir;
    Bench bench(dir.path(), shots);
    const QList<App> apps = bench.matrix();
    if (!bench.startReceiver())
        return 1;
    const QString session = wayland() ? u"Wayland (mutter)"_s : u"X11 (Xvfb)"_s;
    std::printf("== bench_apps: %s, %d turns each, load %s\n", qPrintable(session), rounds,
                qPrintable(loadAverage()));
    std::fflush(stdout);
    QList<Row> rows;
    for (const App &app : apps) {
        if (!only.isEmpty() && !only.contains(app.name))
            continue;
        if (wayland() ? !app.onWayland : !app.onX11)
            continue;
        if (QStandardPaths::findExecutable(bench.program(app)).isEmpty()) {
            std::printf("%s: not installed\n", qPrintable(app.name));
            continue;
        }
        QElapsedTimer clock;
        clock.start();
        const Row row = bench.run(app, rounds);
        std::printf("%-18s receipt %6s ms  shown %6s ms  control %6s ms  (%lld/%lld/%lld of %d; "
                    "refused %d; %s; %.0f s; load %s)%s%s%s%s\n",
                    qPrintable(row.app), qPrintable(ms(median(row.receipt))),
                    qPrintable(ms(median(row.shown))), qPrintable(ms(median(row.control))),
                    qlonglong(row.receipt.size()), qlonglong(row.shown.size()),
                    qlonglong(row.control.size()), rounds, row.refused,
                    qPrintable(row.role.isEmpty() ? u"-"_s : row.role), clock.elapsed() / 1000.0,
                    qPrintable(loadAverage()), row.note.isEmpty() ? "" : "  receiver: ",
                    qPrintable(row.note), row.controlNote.isEmpty() ? "" : "  control: ",
                    qPrintable(row.controlNote));
        std::fflush(stdout);
        rows << row;
    }
    std::printf("\n| application | session | receipt | shown | control shown | shown / control |\n"
                "|---|---|---|---|---|---|\n");
    for (const Row &row : rows) {
        const double shown = median(row.shown), control = median(row.control);
        std::printf("| %s | %s | %s ms | %s ms | %s ms | %s |\n", qPrintable(row.app),
                    qPrintable(session), qPrintable(ms(median(row.receipt))),
                    qPrintable(ms(shown)), qPrintable(ms(control)),
                    shown > 0 && control > 0 ? qPrintable(QString::number(shown / control, 'f', 1))
                                             : "–");
    }
    std::printf("load at the end: %s\n", qPrintable(loadAverage()));
    return 0;
}
