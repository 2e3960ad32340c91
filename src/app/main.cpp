#include "AutostartEntry.h"
#include "CommandLine.h"
#include "HeadlessShell.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "PeerLink.h"
#include "ReceiverApp.h"
#include "ReceiverModel.h"
#include "SecretStoreSelection.h"
#include "SingleInstance.h"
#include "TrayApplication.h"
#include "X11ClipboardHandover.h"
#include "X11Display.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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

// SIGINT, SIGTERM and SIGHUP (the terminal went away) end the event loop the regular way, so
// that every destructor runs.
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
    sigaction(SIGHUP, &action, nullptr);
}

// Without a session bus, libdbus and GLib would start one of their own (dbus-launch), and with
// it an accessibility bus, all left running after we quit. Pointing the address at where the
// session bus would be makes every client fail at once instead.
void noSessionBusAutolaunch() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        runtime = "/run/user/" + QByteArray::number(::getuid());
    const QByteArray address = "unix:path=" + runtime + "/bus";
    // The standard place: a bus there is used as it stands.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.constData(), 1);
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

// A Wayland session: its compositor is named, or the session says so.
bool isWaylandSession() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE") == u"wayland"_s;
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
    noSessionBusAutolaunch();
    std::unique_ptr<QCoreApplication> app;
    const bool wayland = isWaylandSession();
    // In a Wayland session the X display, if any, is XWayland's: the desktop is Wayland's.
    const bool display = !wayland && hasDisplay();
    // The window needs a screen: an X display, or a platform the user chose (QT_QPA_PLATFORM).
    const bool windowed = !std::any_of(argv + 1, argv + argc, [](const char *argument) {
        return std::strcmp(argument, "--headless") == 0;
    });
    const bool screen = display || wayland || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    if (windowed && screen) {
        app = std::make_unique<QApplication>(argc, argv);
        QGuiApplication::setDesktopFileName(u"com.lanternpost.Quillcast"_s);
        QApplication::setQuitOnLastWindowClosed(false);
    } else if (display)
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setOrganizationName(u"lanternpost"_s);
    QCoreApplication::setApplicationName(u"quillcast"_s);

    const CommandLine line = CommandLine::parse(app->arguments().mid(1));
    switch (line.action) {
    case CommandLine::Action::help:
        printLine(stdout, CommandLine::helpText().chopped(1));
        return 0;
    case CommandLine::Action::version:
        printLine(stdout, CommandLine::versionLine());
        return 0;
    case CommandLine::Action::usageError:
        printLine(stderr, line.error);
        printLine(stderr, CommandLine::usageHint());
        return 2;
    case CommandLine::Action::run:
        break;
    }
    if (windowed && !screen) {
        printLine(stderr,
                  L10n::terminalText(
                      u"没有可用的显示器，无法打开窗口；在终端中请使用 --headless 运行接收器。"_s));
        return 2;
    }
    ReceiverApp::Options options;
    options.keystore = line.keystore;
    options.advertise = line.advertise;
    options.desktop = display || wayland;
    options.wayland = wayland;
    options.entry = line.entry;
    options.port = line.port;
    options.web = line.web;
    options.webPort = line.webPort;
    options.webTls = line.webTls;

    // Until the event loop runs, SIGINT, SIGTERM and SIGHUP keep their default and end the
    // process at once: the start may wait long for the user (a keyring's unlock prompt), and
    // nothing started so far needs an orderly end.
    // One receiver per store: a second windowed start brings the running window forward.
    std::unique_ptr<SingleInstance> instance;
    bool shownRunning = false;
    options.claimStores = [&](const QList<SingleInstance::Store> &stores) {
        instance = std::make_unique<SingleInstance>(stores);
        switch (instance->claim()) {
        case SingleInstance::Claim::held:
            return;
        case SingleInstance::Claim::failed:
            throw StoreLockError(instance->problem());
        case SingleInstance::Claim::taken:
            break;
        }
        if (windowed)
            shownRunning = instance->askHolderToShow();
        throw StoreInUseError(instance->holderPid());
    };
    std::unique_ptr<ReceiverApp> receiver;
    try {
        QString notice;
        receiver = std::make_unique<ReceiverApp>(options, &notice);
        if (!notice.isEmpty())
            printLine(stderr, L10n::terminalRetranslate(notice));
    } catch (const StoreInUseError &error) {
        if (shownRunning)
            return 0;
        printLine(stderr, L10n::terminalRetranslate(error.localizedDescription()));
        return 1;
    } catch (const UserFacingError &error) {
        printLine(stderr, L10n::terminalRetranslate(error.localizedDescription()));
        return 2;
    }

    if (!receiver->webFailure().isEmpty())
        printLine(stderr, L10n::terminalRetranslate(receiver->webFailure()));

    if (windowed) {
        // Autostart starts the same receiver, in the tray.
        QStringList arguments{u"--hidden"_s};
        if (line.keystore != u"auto"_s)
            arguments << u"--keystore"_s << line.keystore;
        if (line.port != 0)
            arguments << u"--port"_s << QString::number(line.port);
        if (!line.advertise)
            arguments << u"--no-advertise"_s;
        if (!line.web)
            arguments << u"--no-web"_s;
        else if (line.webPort != 0)
            arguments << u"--web-port"_s << QString::number(line.webPort);
        if (line.webTls)
            arguments << u"--web-tls"_s;
        if (line.entry == EntryMethod::insert)
            arguments << u"--entry"_s << u"insert"_s;
        else if (line.entry == EntryMethod::paste)
            arguments << u"--entry"_s << u"paste"_s;
        AutostartEntry autostart(QCoreApplication::applicationFilePath(), arguments);
        // The window comes forward only when it is needed: to pair a first phone. Once one is
        // paired, a start (at login, or again after a quit) goes to the tray and leaves the
        // focus in the user's field, where the phone may be typing at once.
        const bool paired = !receiver->model().link().remembered().isEmpty();
        const auto start = line.hidden || paired ? TrayApplication::Start::quiet
                                                 : TrayApplication::Start::window;
        auto window = std::make_unique<TrayApplication>(
            receiver->model(), LanguageSettings::shared(), &autostart,
            TrayApplication::Options{.start = start, .page = receiver->page()});
        // Signals first: once a later start can find us, a script can also stop us.
        quitOnSignals(*app);
        if (instance && instance->acceptShowRequests())
            QObject::connect(instance.get(), &SingleInstance::showRequested, window.get(),
                             &TrayApplication::showWindow);
        const int status = app->exec();
        window.reset();
        receiver.reset();
        X11ClipboardHandover::run();
        return status;
    }

    HeadlessShell shell(receiver->model(), LanguageSettings::shared(),
                        HeadlessShell::Options{.jsonl = line.jsonl,
                                               .exitOnEof = line.exitOnEof,
                                               .clipboard = receiver->hasDesktop(),
                                               .page = receiver->page()});
    QObject::connect(&shell, &HeadlessShell::finished, app.get(), &QCoreApplication::quit,
                     Qt::QueuedConnection);
    shell.start(STDIN_FILENO);
    // Without its records the receiver cannot pair nor admit anyone: a headless one says why
    // and ends, for a script or a service manager to see.
    if (const QString failure = receiver->storeFailure(); !failure.isEmpty()) {
        shell.reportError(failure);
        if (line.jsonl)
            printLine(stderr, L10n::terminalRetranslate(failure));
        receiver.reset();
        return 1;
    }
    quitOnSignals(*app);
    const int status = app->exec();
    receiver.reset();
    X11ClipboardHandover::run();
    return status;
}
