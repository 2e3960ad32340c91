#pragma once

#include "EntryMethod.h"
#include "SecretStoreSelection.h"
#include "SingleInstance.h"

#include <QString>

#include <functional>
#include <memory>

class Accessibility;
class KeyEvents;
class ListenerFactory;
class PageAddress;
class PageLink;
class Pasteboard;
class ReceiverModel;
class Scheduler;
class SecretStore;
class SecureInput;
class SecureRandom;
class TextInjector;
class Workspace;

// The composition root: the real back ends wired to one model, one link, one vault and one
// injector. The headless and the windowed shells both sit on it.
class ReceiverApp {
public:
    struct Options {
        QString keystore = QStringLiteral("auto");
        quint16 port = 0;
        bool advertise = true;
        bool desktop = true;  // false without a display: nothing to type into, no clipboard
        bool wayland = false; // a Wayland session: its back ends instead of X11's
        EntryMethod entry = EntryMethod::automatic;
        bool web = true;     // serve the phone page
        quint16 webPort = 0; // 0: the port chosen at the first start, kept in the settings
        bool webTls = false; // over https, with the certificate kept in the store
        // Called with every store this start may open, before anything reads, moves or merges
        // records or listens; throws to refuse (another receiver holds one, or the claim
        // cannot be made).
        std::function<void(const QList<SingleInstance::Store> &stores)> claimStores;
    };

    // Throws KeystoreChoiceError for an unknown keystore choice. *notice receives a line to
    // print once on standard error (the store that auto fell back to), or stays empty.
    ReceiverApp(const Options &options, QString *notice);
    ~ReceiverApp();
    ReceiverApp(const ReceiverApp &) = delete;
    ReceiverApp &operator=(const ReceiverApp &) = delete;

    // The stores that --keystore CHOICE may touch: auto may read both, and merge or move the
    // file's records into the Secret Service. Empty for a choice that names no store.
    static QList<SingleInstance::Store> storesFor(const QString &keystore);

    ReceiverModel &model() const { return *m_model; }
    // The phone page's road; nullptr with --no-web, or when it could not start (webFailure()).
    PageLink *page() const { return m_page.get(); }
    const QString &webFailure() const { return m_webFailure; }
    TextInjector &injector() const { return *m_injector; }
    bool hasDesktop() const { return m_hasDesktop; }
    // Without a vault (its store could not be used): what to tell the user, naming the store
    // and what to do; empty when the records are open.
    QString storeFailure() const;

private:
    ReceiverApp(const Options &options, StoreChoice choice);
    void startPage(quint16 port, bool tls, bool fromFileStore);

    struct Desktop;
    std::unique_ptr<Desktop> m_desktop;
    std::unique_ptr<SecretStore> m_store;
    StoreChoice::Kind m_storeKind;
    QString m_storeName;
    std::unique_ptr<SecureRandom> m_random;
    std::unique_ptr<Scheduler> m_scheduler;
    std::unique_ptr<ListenerFactory> m_listeners;
    std::unique_ptr<TextInjector> m_injector;
    std::unique_ptr<ReceiverModel> m_model;
    std::unique_ptr<PageLink> m_page;
    std::unique_ptr<PageAddress> m_pageAddress;
    QString m_webFailure;
    bool m_hasDesktop = false;
};
