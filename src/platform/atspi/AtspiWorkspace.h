#pragma once

#include "AtspiBus.h"
#include "Workspace.h"

#include <QObject>

#include <functional>
#include <optional>

// The workspace port from the accessibility bus, for sessions whose display server does not
// tell other clients which window is active (Wayland): the application whose top-level window
// became active last, followed from the windows' "active" state changes, with a search of the
// applications' windows when none is known. This process's own windows are asked of the
// toolkit, which knows them even when they are not on the accessibility bus.
class AtspiWorkspace final : public QObject, public Workspace {
    Q_OBJECT
public:
    // What the bus tells of the active application: its own name (its toolkit's program
    // name, may be empty), its process and the title of its active window (empty unless
    // titleWanted asked for it).
    struct Facts {
        QString ownName;
        qint64 processId = 0;
        QString windowTitle;
    };
    using NameLookup = std::function<std::optional<QString>(const Facts &facts)>;
    // bus must outlive this object. ownWindowActive tells whether a window of this process has
    // the keyboard focus; nameFor turns the facts into the name the user knows the application
    // by, absent when none is known; titleWanted tells for a process whether its window title
    // is needed to name it (asked afresh on each refresh: titles change).
    AtspiWorkspace(AtspiBus &bus, std::function<bool()> ownWindowActive, NameLookup nameFor,
                   std::function<bool(qint64 pid)> titleWanted = {}, QObject *parent = nullptr);

    std::optional<RunningApplication> frontmostApplication() override;
    qint64 ownProcessId() const override;
    void refresh(std::function<void()> done) override;

    // The bound of each call of a refresh, in milliseconds.
    static constexpr int callTimeoutMs = 1000;

private:
    void learnActive(std::function<void()> done);
    void learnTitle(const QString &service, std::function<void()> done);

    AtspiBus &m_bus;
    std::function<bool()> m_ownWindowActive;
    NameLookup m_nameFor;
    std::function<bool(qint64)> m_titleWanted;
    // The title of the active window as last asked, and which window it was.
    std::optional<AtspiRef> m_titleOf;
    QString m_title;
};
