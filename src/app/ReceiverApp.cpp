#include "ReceiverApp.h"

#include "HostName.h"
#include "NullDesktop.h"
#include "OpenSslRandom.h"
#include "ReceiverModel.h"
#include "Scheduler.h"
#include "SecretStoreSelection.h"
#include "TextInjector.h"
#include "TlsListener.h"
#include "X11Desktop.h"

// The desktop ports: X11 and AT-SPI with a display, the null desktop without one.
struct ReceiverApp::Desktop {
    std::unique_ptr<X11Desktop> x11;
    NullWorkspace nullWorkspace;
    NullAccessibility nullAccessibility;
    NullSecureInput nullSecureInput;
    NullKeyEvents nullKeyEvents;
    NullPasteboard nullPasteboard;

    explicit Desktop(bool display)
        : x11(display ? std::make_unique<X11Desktop>() : nullptr) {}

    Workspace &workspace() {
        return x11 ? static_cast<Workspace &>(x11->workspace) : nullWorkspace;
    }
    Accessibility &accessibility() {
        return x11 ? static_cast<Accessibility &>(x11->accessibility) : nullAccessibility;
    }
    SecureInput &secureInput() {
        return x11 ? static_cast<SecureInput &>(x11->secureInput) : nullSecureInput;
    }
    KeyEvents &keyEvents() {
        return x11 ? static_cast<KeyEvents &>(x11->keyEvents) : nullKeyEvents;
    }
    Pasteboard &pasteboard() {
        return x11 ? static_cast<Pasteboard &>(x11->pasteboard) : nullPasteboard;
    }
};

ReceiverApp::ReceiverApp(const Options &options, QString *notice)
    : m_desktop(std::make_unique<Desktop>(options.desktop))
    , m_store(makeSecretStore(options.keystore, notice))
    , m_random(std::make_unique<OpenSslRandom>())
    , m_scheduler(std::make_unique<QtScheduler>())
    , m_listeners(std::make_unique<TlsListenerFactory>(
          TlsListener::Options{.port = options.port, .advertise = options.advertise}))
    , m_hasDesktop(options.desktop) {
    m_injector = std::make_unique<TextInjector>(m_desktop->workspace(), m_desktop->accessibility(),
                                                m_desktop->secureInput(), m_desktop->keyEvents(),
                                                m_desktop->pasteboard(), *m_scheduler);
    m_model = std::make_unique<ReceiverModel>(hostDisplayName(), *m_store, *m_random, *m_listeners,
                                              *m_scheduler, *m_injector, m_desktop->pasteboard());
}

ReceiverApp::~ReceiverApp() {
    // The model and its link go first: they hold on to every port below.
    m_model.reset();
    // Quitting within the 1.5 s after a paste: put the user's clipboard back now rather than
    // never, so that what a clipboard manager keeps after we are gone is theirs, not the
    // dictation (unless they copied something meanwhile, which then stays).
    m_injector->restoreIfUnchanged(m_injector->restoreToken());
    m_injector.reset();
}
