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
    using NameLookup = std::function<std::optional<QString>(const QString &toolkitName)>;
    // bus must outlive this object. ownWindowActive tells whether a window of this process has
    // the keyboard focus; nameFor turns an application's own name (its toolkit's program
    // name) into the name the user knows it by, absent when none is known.
    AtspiWorkspace(AtspiBus &bus, std::function<bool()> ownWindowActive, NameLookup nameFor,
                   QObject *parent = nullptr);

    std::optional<RunningApplication> frontmostApplication() override;
    qint64 ownProcessId() const override;
    void refresh(std::function<void()> done) override;

    // The bound of each call of a refresh, in milliseconds.
    static constexpr int callTimeoutMs = 1000;

private:
    void learnActive(std::function<void()> done);

    AtspiBus &m_bus;
    std::function<bool()> m_ownWindowActive;
    NameLookup m_nameFor;
};
