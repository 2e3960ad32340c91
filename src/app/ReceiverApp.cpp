#include "ReceiverApp.h"

#include "AtspiAccessibility.h"
#include "DesktopEntryNames.h"
#include "HostName.h"
#include "NullDesktop.h"
#include "OpenSslRandom.h"
#include "QtClipboardPasteboard.h"
#include "ReceiverModel.h"
#include "Scheduler.h"
#include "SecretStoreSelection.h"
#include "TextInjector.h"
#include "TlsListener.h"
#include "X11Display.h"
#include "X11SecureInput.h"
#include "X11Workspace.h"
#include "XTestKeyEvents.h"

// The desktop ports: X11 and AT-SPI with a display, the null desktop without one.
struct ReceiverApp::Desktop {
    std::unique_ptr<X11Display> display;
    std::unique_ptr<DesktopEntryNames> names;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<Accessibility> accessibility;
    std::unique_ptr<SecureInput> secureInput;
    std::unique_ptr<KeyEvents> keyEvents;
    std::unique_ptr<Pasteboard> pasteboard;

    static std::unique_ptr<Desktop> x11() {
        auto d = std::make_unique<Desktop>();
        d->display = std::make_unique<X11Display>();
        d->names = std::make_unique<DesktopEntryNames>();
        d->workspace = std::make_unique<X11Workspace>(*d->display, *d->names);
        d->accessibility = std::make_unique<AtspiAccessibility>(*d->display);
        d->secureInput = std::make_unique<X11SecureInput>(*d->display);
        d->keyEvents = std::make_unique<XTestKeyEvents>(*d->display);
        d->pasteboard = std::make_unique<QtClipboardPasteboard>();
        return d;
    }

    static std::unique_ptr<Desktop> none() {
        auto d = std::make_unique<Desktop>();
        d->workspace = std::make_unique<NullWorkspace>();
        d->accessibility = std::make_unique<NullAccessibility>();
        d->secureInput = std::make_unique<NullSecureInput>();
        d->keyEvents = std::make_unique<NullKeyEvents>();
        d->pasteboard = std::make_unique<NullPasteboard>();
        return d;
    }
};

ReceiverApp::ReceiverApp(const Options &options, QString *notice)
    : m_desktop(options.desktop ? Desktop::x11() : Desktop::none())
    , m_store(makeSecretStore(options.keystore, notice))
    , m_random(std::make_unique<OpenSslRandom>())
    , m_scheduler(std::make_unique<QtScheduler>())
    , m_listeners(std::make_unique<TlsListenerFactory>(
          TlsListener::Options{.port = options.port, .advertise = options.advertise}))
    , m_hasDesktop(options.desktop) {
    m_injector = std::make_unique<TextInjector>(*m_desktop->workspace, *m_desktop->accessibility,
                                                *m_desktop->secureInput, *m_desktop->keyEvents,
                                                *m_desktop->pasteboard, *m_scheduler);
    m_model = std::make_unique<ReceiverModel>(hostDisplayName(), *m_store, *m_random, *m_listeners,
                                              *m_scheduler, *m_injector, *m_desktop->pasteboard);
}

ReceiverApp::~ReceiverApp() {
    // The model and its link go first: they hold on to every port below.
    m_model.reset();
    m_injector.reset();
}
