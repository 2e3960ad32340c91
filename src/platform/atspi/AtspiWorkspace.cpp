#include "AtspiWorkspace.h"

#include <QCoreApplication>
#include <QPointer>

AtspiWorkspace::AtspiWorkspace(AtspiBus &bus, std::function<bool()> ownWindowActive,
                               NameLookup nameFor, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_ownWindowActive(std::move(ownWindowActive))
    , m_nameFor(std::move(nameFor)) {
    m_bus.followActiveWindows();
}

qint64 AtspiWorkspace::ownProcessId() const {
    return QCoreApplication::applicationPid();
}

std::optional<RunningApplication> AtspiWorkspace::frontmostApplication() {
    if (m_ownWindowActive && m_ownWindowActive())
        return RunningApplication{ownProcessId(), std::nullopt};
    const std::optional<QString> service = m_bus.activeApplication();
    if (!service)
        return std::nullopt;
    const std::optional<qint64> pid = m_bus.cachedProcessId(*service);
    if (!pid || *pid <= 0)
        return std::nullopt;
    RunningApplication application{*pid, std::nullopt};
    // As on X11: the desktop entry's name, else the toolkit's own name for the program.
    if (const std::optional<QString> own = m_bus.cachedApplicationName(*service);
        own && !own->isEmpty()) {
        application.localizedName = m_nameFor ? m_nameFor(*own) : std::nullopt;
        if (!application.localizedName)
            application.localizedName = own;
    }
    return application;
}

void AtspiWorkspace::refresh(std::function<void()> done) {
    if (!m_bus.ensureConnected())
        return done();
    if (m_bus.activeApplication())
        return learnActive(std::move(done));
    // Nothing active heard of (it was activated before we listened): ask the windows.
    QPointer<AtspiWorkspace> self(this);
    m_bus.scanActiveWindows(callTimeoutMs, this, [self, done = std::move(done)]() mutable {
        if (self)
            self->learnActive(std::move(done));
    });
}

// The process and the name of the active application, when they are not known yet.
void AtspiWorkspace::learnActive(std::function<void()> done) {
    const std::optional<QString> service = m_bus.activeApplication();
    if (!service)
        return done();
    auto pending = std::make_shared<int>(2);
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    const auto settle = [pending, finish] {
        if (--*pending == 0)
            (*finish)();
    };
    m_bus.processIdOf(*service, callTimeoutMs, this, [settle](std::optional<qint64>) { settle(); });
    m_bus.applicationNameOf(*service, callTimeoutMs, this,
                            [settle](std::optional<QString>) { settle(); });
}
