#include "TlsListener.h"

#include "AvahiRegistration.h"
#include "TlsConnection.h"
#include "TlsServerContext.h"

#include <QNetworkInterface>
#include <QTcpServer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Hands over accepted descriptors as they are: the connection does its own socket I/O.
class DescriptorServer final : public QTcpServer {
public:
    using QTcpServer::QTcpServer;
    ~DescriptorServer() override {
        for (const qintptr descriptor : std::as_const(pending))
            ::close(int(descriptor));
    }
    QList<qintptr> pending;

protected:
    void incomingConnection(qintptr descriptor) override { pending.append(descriptor); }
};

int errnoFor(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::AddressInUseError:
        return EADDRINUSE;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return EADDRNOTAVAIL;
    case QAbstractSocket::SocketResourceError:
        return EMFILE;
    default:
        return EIO;
    }
}

} // namespace

TlsListener::TlsListener(std::shared_ptr<const TlsServerContext> context,
                         TransportParameters parameters, Options options,
                         std::shared_ptr<quint16> lastPort, QObject *parent)
    : Listener(parent)
    , m_context(std::move(context))
    , m_parameters(std::move(parameters))
    , m_options(options)
    , m_lastPort(std::move(lastPort)) {}

TlsListener::~TlsListener() = default;

void TlsListener::setService(const QString &name, const QString &type) {
    m_serviceName = name;
    m_serviceType = type;
}

void TlsListener::setNewConnectionHandler(NewConnectionHandler handler) {
    m_newConnectionHandler = std::move(handler);
}

void TlsListener::setStateUpdateHandler(StateUpdateHandler handler) {
    m_stateHandler = std::move(handler);
}

void TlsListener::start() {
    if (m_started || m_finished)
        return;
    m_started = true;
    m_server = new DescriptorServer(this);
    connect(m_server, &QTcpServer::newConnection, this, &TlsListener::acceptPending);
    // Qt stops accepting for good after a failed accept(); errno still holds its cause here.
    connect(m_server, &QTcpServer::acceptError, this, [this] { acceptFailed(errno); });
    // Any: IPv6 and IPv4 where the system has both, IPv4 alone otherwise. A fixed port is
    // that port or nothing; otherwise the previous listener's port, else any free one.
    const quint16 previous = m_lastPort ? *m_lastPort : 0;
    const quint16 wanted = m_options.port ? m_options.port : previous;
    bool listening = m_server->listen(QHostAddress::Any, wanted);
    if (!listening && !m_options.port && wanted)
        listening = m_server->listen(QHostAddress::Any, 0);
    if (!listening) {
        const int code = errnoFor(m_server->serverError());
        fail(NetworkError(NetworkError::Domain::posix, code, m_server->errorString(),
                          code == EADDRINUSE ? QStringLiteral("端口 %@ 已被占用") : QString(),
                          {QString::number(wanted)}));
        return;
    }
    if (m_lastPort)
        *m_lastPort = m_server->serverPort();
    // Listening does not wait for the announcement: a phone given the address by hand gets
    // through without a DNS-SD daemon.
    postState(State::ready);
    if (!m_options.advertise)
        return;
    m_registration = new AvahiRegistration(this);
    m_registration->onRegistered = [this](const QString &) { postAdvertisement(true); };
    m_registration->onNotAnnounced = [this](const NetworkError &reason) {
        postAdvertisement(false, reason);
    };
    m_registration->start(m_serviceName, m_serviceType, m_server->serverPort());
}

void TlsListener::setAdvertisementHandler(AdvertisementHandler handler) {
    m_advertisementHandler = std::move(handler);
}

void TlsListener::postAdvertisement(bool announced, const std::optional<NetworkError> &reason) {
    // After the ready state, in order: both go through the queue.
    QMetaObject::invokeMethod(
        this,
        [this, announced, reason] {
            if (m_finished)
                return;
            if (AdvertisementHandler handler = m_advertisementHandler)
                handler(announced, reason);
        },
        Qt::QueuedConnection);
}

QStringList TlsListener::localAddresses() const {
    QStringList out;
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : all) {
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        out.append(address.toString());
    }
    // IPv6 only where there is no IPv4 address at all; link-local ones need a zone to be typed.
    if (out.isEmpty()) {
        for (const QHostAddress &address : all) {
            if (!address.isLoopback() && !address.isLinkLocal() &&
                address.protocol() == QAbstractSocket::IPv6Protocol)
                out.append(address.toString());
        }
    }
    return out;
}

void TlsListener::acceptFailed(int code) {
    if (m_finished || !m_server)
        return;
    if (!m_acceptFailingSince.isValid())
        m_acceptFailingSince.start();
    if (m_acceptFailingSince.elapsed() >= m_options.acceptGiveUpMs) {
        fail(NetworkError(NetworkError::Domain::posix, code ? code : EIO,
                          code ? QString::fromLocal8Bit(std::strerror(code))
                               : m_server->errorString()));
        return;
    }
    // Descriptors or memory may be back in a moment; the connection waits in the kernel's
    // queue meanwhile.
    QTimer::singleShot(m_options.acceptRetryMs, this, [this] {
        if (!m_finished && m_server)
            m_server->resumeAccepting();
    });
}

void TlsListener::acceptPending() {
    m_acceptFailingSince.invalidate();
    QPointer<TlsListener> self(this);
    while (self && !m_finished && m_server) {
        auto *server = static_cast<DescriptorServer *>(m_server);
        if (server->pending.isEmpty())
            break;
        const qintptr descriptor = server->pending.takeFirst();
        auto connection = std::make_unique<TlsConnection>(descriptor, m_context, m_parameters);
        if (!m_newConnectionHandler)
            continue; // nobody takes it: closed without a TLS byte
        NewConnectionHandler handler = m_newConnectionHandler;
        handler(std::move(connection));
    }
}

void TlsListener::cancel() {
    if (m_cancelled)
        return;
    m_cancelled = true;
    m_finished = true;
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    if (m_registration) {
        // Withdrawn now, not later: the listener that replaces this one registers the same
        // name at once, and a registration still standing would push it to another name.
        // Never called from inside an Avahi callback (states reach the owner queued).
        delete m_registration;
        m_registration = nullptr;
    }
    postState(State::cancelled);
}

quint16 TlsListener::port() const {
    return m_server ? m_server->serverPort() : 0;
}

QString TlsListener::registeredName() const {
    return m_registration ? m_registration->registeredName() : m_serviceName;
}

void TlsListener::fail(const NetworkError &error) {
    if (m_finished)
        return;
    m_finished = true;
    if (m_server) {
        m_server->close();
        // Accepted but not handed over: closed now rather than with the listener.
        auto *server = static_cast<DescriptorServer *>(m_server);
        for (const qintptr descriptor : std::exchange(server->pending, {}))
            ::close(int(descriptor));
    }
    postState(State::failed, error);
}

void TlsListener::postState(State state, const std::optional<NetworkError> &error) {
    QMetaObject::invokeMethod(
        this,
        [this, state, error] {
            if (StateUpdateHandler handler = m_stateHandler)
                handler(state, error);
        },
        Qt::QueuedConnection);
}

std::unique_ptr<Listener> TlsListenerFactory::makeListener(const TransportParameters &parameters) {
    auto context = std::make_shared<const TlsServerContext>(parameters);
    return std::make_unique<TlsListener>(std::move(context), parameters, m_options, m_lastPort);
}
