#include "ReceiverApp.h"

#include "Defaults.h"
#include "FileSecretStore.h"
#include "HostName.h"
#include "L10n.h"
#include "NullDesktop.h"
#include "OpenSslRandom.h"
#include "PageAddress.h"
#include "PageCrypto.h"
#include "PageLink.h"
#include "PairingVault.h"
#include "PeerLink.h"
#include "ReceiverModel.h"
#include "Scheduler.h"
#include "SecretStoreSelection.h"
#include "TextInjector.h"
#include "TlsListener.h"
#include "WaylandDesktop.h"
#include "X11Desktop.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTimer>

#include <unistd.h>

QList<SingleInstance::Store> ReceiverApp::storesFor(const QString &keystore) {
    if (keystore == QStringLiteral("auto"))
        return {{true, {}}, {false, defaultFileStoreFolder()}};
    if (keystore == QStringLiteral("secret-service"))
        return {{true, {}}};
    if (keystore.startsWith(QStringLiteral("file:")) && keystore.size() > 5)
        return {{false, keystore.mid(5)}};
    return {};
}

// The desktop ports: Wayland's or X11's back ends in a session, the null desktop without one.
struct ReceiverApp::Desktop {
    std::unique_ptr<X11Desktop> x11;
    std::unique_ptr<WaylandDesktop> wayland;
    NullWorkspace nullWorkspace;
    NullAccessibility nullAccessibility;
    NullSecureInput nullSecureInput;
    NullKeyEvents nullKeyEvents;
    NullPasteboard nullPasteboard;

    explicit Desktop(const Options &options) {
        if (options.desktop && options.wayland)
            wayland = std::make_unique<WaylandDesktop>();
        else if (options.desktop)
            x11 = std::make_unique<X11Desktop>();
    }

    Workspace &workspace() {
        if (wayland)
            return wayland->workspace;
        return x11 ? static_cast<Workspace &>(x11->workspace) : nullWorkspace;
    }
    Accessibility &accessibility() {
        if (wayland)
            return wayland->accessibility;
        return x11 ? static_cast<Accessibility &>(x11->accessibility) : nullAccessibility;
    }
    SecureInput &secureInput() {
        if (wayland)
            return wayland->secureInput;
        return x11 ? static_cast<SecureInput &>(x11->secureInput) : nullSecureInput;
    }
    KeyEvents &keyEvents() {
        if (wayland)
            return wayland->keyEvents;
        return x11 ? static_cast<KeyEvents &>(x11->keyEvents) : nullKeyEvents;
    }
    Pasteboard &pasteboard() {
        if (wayland)
            return wayland->pasteboard;
        return x11 ? static_cast<Pasteboard &>(x11->pasteboard) : nullPasteboard;
    }
    EditableText *editableText() {
        if (wayland)
            return &wayland->editableText;
        return x11 ? &x11->editableText : nullptr;
    }
};

using namespace Qt::StringLiterals;

namespace {

// The chosen store, keeping the status of its last call: what went wrong at the start is told
// with a cause and a remedy of its own.
class StatusKeepingStore final : public SecretStore {
public:
    explicit StatusKeepingStore(std::unique_ptr<SecretStore> store)
        : m_store(std::move(store)) {}
    std::int32_t copyMatching(const Query &query, std::optional<QByteArray> *data) override {
        return keep(m_store->copyMatching(query, data));
    }
    std::int32_t update(const Query &query, const QByteArray &data) override {
        return keep(m_store->update(query, data));
    }
    std::int32_t add(const Query &query, const QByteArray &data,
                     Accessibility accessibility) override {
        return keep(m_store->add(query, data, accessibility));
    }
    QString lastProblem() const override { return m_store->lastProblem(); }
    std::int32_t lastStatus() const { return m_last; }

private:
    std::int32_t keep(std::int32_t status) {
        if (status != SecretStatus::success && status != SecretStatus::itemNotFound)
            m_last = status;
        return status;
    }
    std::unique_ptr<SecretStore> m_store;
    std::int32_t m_last = SecretStatus::success;
};

StoreChoice chooseStore(const QString &keystore, QString *notice) {
    StoreChoice choice =
        chooseSecretStore(keystore, L10n::defaults(),
                          {PairingVault::service, QStringLiteral("receiver")}, realStoreServices());
    if (notice)
        *notice = choice.notice;
    return choice;
}

} // namespace

namespace {

StoreChoice claimAndChoose(const ReceiverApp::Options &options, QString *notice) {
    if (options.claimStores)
        options.claimStores(ReceiverApp::storesFor(options.keystore));
    return chooseStore(options.keystore, notice);
}

} // namespace

ReceiverApp::ReceiverApp(const Options &options, QString *notice)
    : ReceiverApp(options, claimAndChoose(options, notice)) {}

ReceiverApp::ReceiverApp(const Options &options, StoreChoice choice)
    : m_desktop(std::make_unique<Desktop>(options))
    , m_store(std::make_unique<StatusKeepingStore>(std::move(choice.store)))
    , m_storeKind(choice.kind)
    , m_storeName(choice.name())
    , m_random(std::make_unique<OpenSslRandom>())
    , m_scheduler(std::make_unique<QtScheduler>())
    , m_listeners(std::make_unique<TlsListenerFactory>(
          TlsListener::Options{.port = options.port, .advertise = options.advertise}))
    , m_hasDesktop(options.desktop) {
    m_injector = std::make_unique<TextInjector>(m_desktop->workspace(), m_desktop->accessibility(),
                                                m_desktop->secureInput(), m_desktop->keyEvents(),
                                                m_desktop->pasteboard(), *m_scheduler);
    const bool insert = options.entry == EntryMethod::insert ||
                        (options.entry == EntryMethod::automatic && options.wayland);
    if (insert)
        m_injector->useInsertion(m_desktop->editableText());
    m_model = std::make_unique<ReceiverModel>(hostDisplayName(), *m_store, *m_random, *m_listeners,
                                              *m_scheduler, *m_injector, m_desktop->pasteboard());
    if (m_desktop->wayland) {
        WaylandKeyRoad *road = &m_desktop->wayland->keyEvents;
        ReceiverModel *model = m_model.get();
        QObject::connect(road, &WaylandKeyRoad::availabilityChanged, model,
                         [road, model] { model->setStartNotice(road->missingRoadNotice()); });
    }
    // The records are open (loaded, or made and saved): from now on auto keeps to this store.
    if (m_model->link().vault())
        rememberStore(choice, L10n::defaults());
    if (options.web && m_model->link().vault())
        startPage(options.webPort, options.webTls,
                  options.keystore == u"auto"_s && m_storeKind == StoreChoice::Kind::secretService);
}

QString ReceiverApp::storeFailure() const {
    const PeerLink &link = m_model->link();
    if (link.vault())
        return {};
    const auto &store = static_cast<const StatusKeepingStore &>(*m_store);
    const std::int32_t status = store.lastStatus();
    QString cause = store.lastProblem();
    QString remedy;
    if (m_storeKind == StoreChoice::Kind::file) {
        remedy =
            L10n::text(u"请按原因修正后重新启动（文件夹须只属于你本人：权限 0700，文件 0600）"_s);
    } else if (status == SecretStatus::notAvailable) {
        cause = L10n::text(u"没有可用的 Secret Service（%@）"_s, {QString::number(status)});
        remedy = L10n::text(u"请启动 Secret Service（例如 gnome-keyring-daemon）后重新启动"_s);
    } else if (status == SecretStatus::interactionNotAllowed) {
        cause = L10n::text(u"密钥环已锁定或拒绝解锁（%@）"_s, {QString::number(status)});
        remedy = L10n::text(u"请解锁桌面的密钥环后重新启动"_s);
    } else {
        remedy = L10n::text(u"请检查桌面的密钥环后重新启动"_s);
    }
    // A records item that cannot be read (not a status of the store) says so itself.
    if (cause.isEmpty())
        cause = link.storageError().value_or(QString());
    return L10n::text(u"无法使用配对记录的存放处 %@：%@。%@"_s, {m_storeName, cause, remedy});
}

// The phone page on its port: the one given, else the one kept from the first start (the page's
// address and its stored pairing depend on it), else a free one, then kept.
namespace {

// The page's certificate follows the records when they move from the file store into the
// Secret Service: its key is not left behind in a plain file, and the fingerprint that the user
// compared stays. One already in the Secret Service wins, as its records do.
void movePageCertificate(SecretStore &service, const QString &folder) {
    FileSecretStore file(folder);
    const SecretStore::Query query = PageCertificate::storeQuery();
    std::optional<QByteArray> inFile;
    if (file.copyMatching(query, &inFile) != SecretStatus::success || !inFile)
        return;
    std::optional<QByteArray> inService;
    const std::int32_t found = service.copyMatching(query, &inService);
    bool moved = found == SecretStatus::success;
    if (found == SecretStatus::itemNotFound) {
        std::optional<QByteArray> check;
        moved = service.add(query, *inFile,
                            SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly) ==
                    SecretStatus::success &&
                service.copyMatching(query, &check) == SecretStatus::success && check == inFile;
        if (check)
            PageCrypto::wipe(*check);
    }
    PageCrypto::wipe(*inFile);
    if (inService)
        PageCrypto::wipe(*inService);
    // Otherwise the file stays until a later start can move it.
    if (moved)
        QFile::remove(file.filePath(query));
}

} // namespace

void ReceiverApp::startPage(quint16 port, bool tls, bool fromFileStore) {
    Defaults &defaults = L10n::defaults();
    std::optional<PageCertificate> certificate;
    if (tls) {
        if (fromFileStore)
            movePageCertificate(*m_store, defaultFileStoreFolder());
        // Without its certificate the page is not served at all, rather than over plain http
        // against the user's choice.
        QString error;
        certificate = keptPageCertificate(*m_store, QSysInfo::machineHostName(), &error);
        if (!certificate) {
            m_webFailure = L10n::text(u"无法启动手机网页：%@"_s, {error});
            return;
        }
    }
    const std::optional<QString> kept = defaults.string(u"webPort"_s);
    const quint16 chosen = port != 0 ? port : quint16(kept.value_or(QString()).toUInt());
    ReceiverModel *model = m_model.get();
    const auto make = [this, model, &certificate](quint16 on) {
        m_page = std::make_unique<PageLink>(
            m_model->link(),
            [model](const Packet &packet, PeerLink::InputReply reply) {
                model->receive(packet, std::move(reply));
            },
            PageLink::Options{
                .port = on,
                .certificate = certificate,
                // The same way as at start; the store outlives the page.
                .renewCertificate = [store = m_store.get()](const QDateTime &now) {
                    QString ignored;
                    return keptPageCertificate(*store, QSysInfo::machineHostName(), &ignored,
                                               nullptr, now);
                }});
    };
    make(chosen);
    QString error;
    bool started = m_page->start(&error);
    if (!started && port == 0 && chosen != 0) {
        // The kept port is taken: a new one, kept from now on.
        make(0);
        started = m_page->start(&error);
    }
    if (!started) {
        m_webFailure = L10n::text(u"无法启动手机网页：%@"_s, {error});
        m_page.reset();
        return;
    }
    if (port == 0 && m_page->port() != chosen)
        defaults.setString(u"webPort"_s, QString::number(m_page->port()));
    m_pageAddress = std::make_unique<PageAddress>();
    m_page->setHost(m_pageAddress->host(), m_pageAddress->isName());
    PageLink *page = m_page.get();
    QObject::connect(m_pageAddress.get(), &PageAddress::hostChanged, page,
                     [page](const QString &host, bool isName) { page->setHost(host, isName); });
    m_pageAddress->start();
    // Looked at again now and then: Avahi may come later, and addresses change.
    auto *again = new QTimer(m_pageAddress.get());
    again->callOnTimeout(m_pageAddress.get(), &PageAddress::start);
    again->start(30'000);
}

ReceiverApp::~ReceiverApp() {
    // The page and the model go first: they hold on to every port below.
    m_pageAddress.reset();
    m_page.reset();
    m_model.reset();
    // Quitting within the 1.5 s after a paste: put the user's clipboard back now rather than
    // never, so that what a clipboard manager keeps after we are gone is theirs, not the
    // dictation (unless they copied something meanwhile, which then stays).
    m_injector->restoreIfUnchanged(m_injector->restoreToken());
    m_injector.reset();
}
