/*
 * Answers which application is in front from what is already known, and learns the missing facts
 * asynchronously. frontmostApplication() waits for nothing: it reads the bus's cached process and
 * name plus the one title kept here. refresh() scans for an active window if none is known, then
 * learnActive() asks for process and name side by side, and learnTitle() joins in when
 * m_titleWanted says so. What a refresh learns shows in the next frontmostApplication().
 */
#include "AtspiWorkspace.h"

#include <QCoreApplication>
#include <QDBusVariant>
#include <QPointer>

using namespace Qt::StringLiterals;

AtspiWorkspace::AtspiWorkspace(AtspiBus &bus, std::function<bool()> ownWindowActive,
                               NameLookup nameFor, std::function<bool(qint64)> titleWanted,
                               QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_ownWindowActive(std::move(ownWindowActive))
    , m_nameFor(std::move(nameFor))
    , m_titleWanted(std::move(titleWanted)) {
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
    // A known service is not enough: until its process id is cached and positive, there is no
    // answer.
    const std::optional<qint64> pid = m_bus.cachedProcessId(*service);
    if (!pid || *pid <= 0)
        return std::nullopt;
    RunningApplication application{*pid, std::nullopt};
    // As on X11: the desktop entry's name, else the toolkit's own name for the program.
    Facts facts{m_bus.cachedApplicationName(*service).value_or(QString()), *pid, {}};
    // The stored title counts only while its window is still the active one; otherwise windowTitle
    // stays empty. The first test matters because two empty optionals compare equal.
    if (m_titleOf && m_titleOf == m_bus.activeWindowOf(*service))
        facts.windowTitle = m_title;
    application.localizedName = m_nameFor ? m_nameFor(facts) : std::nullopt;
    if (!application.localizedName && !facts.ownName.isEmpty())
        application.localizedName = facts.ownName;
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
    // Asked again because the scan may have found nothing; done then runs with nothing learned.
    const std::optional<QString> service = m_bus.activeApplication();
    if (!service)
        return done();
    // One share for each of the two calls below. The count is shared because copies of settle live
    // on in several callbacks.
    auto pending = std::make_shared<int>(2);
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    const auto settle = [pending, finish] {
        if (--*pending == 0)
            (*finish)();
    };
    QPointer<AtspiWorkspace> self(this);
    m_bus.processIdOf(*service, callTimeoutMs, this,
                      [self, service = *service, pending, settle](std::optional<qint64> pid) {
                          // Only a process whose executable several entries run (an office
                          // suite) costs the question of its window's title.
                          if (self && pid && self->m_titleWanted && self->m_titleWanted(*pid)) {
                              // Raised before learnTitle(), which settles at once when no window
                              // is known, and before this reply's own settle(). The count goes
                              // from 2 to 3, so done waits for process, name and title in whatever
                              // order they end.
                              ++*pending;
                              self->learnTitle(service, settle);
                          }
                          settle();
                      });
    m_bus.applicationNameOf(*service, callTimeoutMs, this,
                            [settle](std::optional<QString>) { settle(); });
}

void AtspiWorkspace::learnTitle(const QString &service, std::function<void()> done) {
    const std::optional<AtspiRef> window = m_bus.activeWindowOf(service);
    if (!window)
        return done();
    QPointer<AtspiWorkspace> self(this);
    m_bus.call(*window, u"org.freedesktop.DBus.Properties"_s, u"Get"_s,
               {u"org.a11y.atspi.Accessible"_s, u"Name"_s}, callTimeoutMs, this,
               [self, window = *window, done = std::move(done)](const QDBusMessage &reply) {
                   if (self) {
                       // Window and title are stored together, even after a failed call: the title
                       // then becomes empty instead of leaving an earlier window's title paired
                       // with this one.
                       self->m_titleOf = window;
                       self->m_title =
                           AtspiReply::ok(reply) && !reply.arguments().isEmpty()
                               ? reply.arguments().first().value<QDBusVariant>().variant().toString()
                               : QString();
                   }
                   // Outside the check of self, so the share is given back in either case.
                   done();
               });
}
