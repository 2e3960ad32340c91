#include "HeadlessShell.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "ReceiverApp.h"
#include "SecretStoreSelection.h"
#include "X11Display.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop the regular way, so that every destructor runs.
void quitOnSignals(QCoreApplication &app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void printLine(std::FILE *stream, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Started with standard input, output or error closed, the next file opened would take its
// number: commands would be read from an internal descriptor and events written into a socket
// or file of ours. /dev/null holds the place instead.
void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd)
                ::close(opened);
        }
    }
}

bool hasDisplay() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    // A display that does not answer (gone, or not ours to open) is none: Qt would abort.
    X11Display probe;
    return probe.display() != nullptr;
}

} // namespace

int main(int argc, char *argv[]) {
    // The clipboard and synthetic keys need a GUI application on X11; a terminal without a
    // display gets a plain core application.
    holdStandardDescriptors();
    std::unique_ptr<QCoreApplication> app;
    const bool display = hasDisplay();
    if (display)
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setOrganizationName(u"lanternpost"_s);
    QCoreApplication::setApplicationName(u"quillcast"_s);
    QCoreApplication::setApplicationVersion(AppVersion::text());

    QCommandLineParser parser;
    parser.setApplicationDescription(L10n::text(u"在手机上说，文字直接输入电脑"_s));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headless(u"headless"_s,
                                      L10n::text(u"不显示窗口和托盘图标，在终端中运行"_s));
    const QCommandLineOption events(u"events"_s, L10n::text(u"输出格式：text（默认）或 jsonl"_s),
                                    u"format"_s, u"text"_s);
    const QCommandLineOption keystore(
        u"keystore"_s, L10n::text(u"配对记录的存放处：auto、secret-service 或 file:文件夹"_s),
        u"store"_s, u"auto"_s);
    const QCommandLineOption port(u"port"_s, L10n::text(u"固定的监听端口（默认任选空闲端口）"_s),
                                  u"N"_s);
    const QCommandLineOption noAdvertise(u"no-advertise"_s,
                                         L10n::text(u"不在局域网中广播本机（DNS-SD）"_s));
    const QCommandLineOption exitOnEof(u"exit-on-eof"_s, L10n::text(u"标准输入结束时退出"_s));
    parser.addOptions({headless, events, keystore, port, noAdvertise, exitOnEof});
    parser.process(*app);

    const QString format = parser.value(events);
    if (format != u"text"_s && format != u"jsonl"_s) {
        printLine(stderr, L10n::text(u"未知的输出格式：%@"_s, {format}));
        return 2;
    }
    ReceiverApp::Options options;
    options.keystore = parser.value(keystore);
    options.advertise = !parser.isSet(noAdvertise);
    options.desktop = display;
    if (parser.isSet(port)) {
        bool ok = false;
        const uint value = parser.value(port).toUInt(&ok);
        if (!ok || value == 0 || value > 65535) {
            printLine(stderr,
                      L10n::text(u"端口必须是 1 到 65535 之间的数字：%@"_s, {parser.value(port)}));
            return 2;
        }
        options.port = quint16(value);
    }

    // Until the event loop runs, SIGINT and SIGTERM keep their default and end the process at
    // once: the start may wait long for the user (a keyring's unlock prompt), and nothing
    // started so far needs an orderly end.
    std::unique_ptr<ReceiverApp> receiver;
    try {
        QString notice;
        receiver = std::make_unique<ReceiverApp>(options, &notice);
        if (!notice.isEmpty())
            printLine(stderr, notice);
    } catch (const UserFacingError &error) {
        printLine(stderr, error.localizedDescription());
        return 2;
    }

    // The window comes later; until then every start is headless.
    HeadlessShell shell(receiver->model(), LanguageSettings::shared(),
                        HeadlessShell::Options{.jsonl = format == u"jsonl"_s,
                                               .exitOnEof = parser.isSet(exitOnEof),
                                               .clipboard = receiver->hasDesktop()});
    QObject::connect(&shell, &HeadlessShell::finished, app.get(), &QCoreApplication::quit,
                     Qt::QueuedConnection);
    shell.start(STDIN_FILENO);
    quitOnSignals(*app);
    const int status = app->exec();
    receiver.reset();
    return status;
}
