#pragma once

#include "FakeDesktop.h"
#include "FakeListener.h"
#include "FakeScheduler.h"
#include "FakeSecretStore.h"
#include "FakeSecureRandom.h"
#include "ReceiverModel.h"
#include "TextInjector.h"

#include <memory>

// The receiver model with every port faked: the desktop, the timers, the secret store, the
// random generator and the listeners.
struct FakeReceiver {
    FakeDesktop desktop;
    FakeScheduler scheduler;
    FakeSecretStore store;
    FakeSecureRandom random;
    FakeListenerFactory listeners;
    TextInjector injector{desktop.workspace, desktop.accessibility, desktop.secureInput,
                          desktop.keyEvents, desktop.pasteboard,    scheduler};
    std::unique_ptr<ReceiverModel> model;

    // With focusedField, a text field of "Editor" (process 42) has the focus and the desktop
    // trusts the receiver, so a paste can succeed.
    explicit FakeReceiver(bool focusedField = true,
                          const QString &hostName = QStringLiteral("desk")) {
        if (focusedField) {
            desktop.workspace.frontmost = RunningApplication{42, QStringLiteral("Editor")};
            desktop.accessibility.element =
                FocusedElement{QStringLiteral("AXTextField"), {}, true, false};
        }
        model = std::make_unique<ReceiverModel>(hostName, store, random, listeners, scheduler,
                                                injector, desktop.pasteboard);
    }
};
