#include "TlsListener.h"

#include "AvahiRegistration.h"
#include "TlsConnection.h"
#include "TlsServerContext.h"

#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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

TlsListener::TlsListener(std::shared_ptr<TlsServerContext> context,
                         TransportParameters parameters, Options options,
                         std::shared_ptr<quint16> lastPort, QObject *parent)
    : Listener(parent)
    , m_context(std::move(context))
    , m_parameters(std::move(parameters))
    , m_options(options)
    , m_lastPort(std::move(lastPort)) {}

TlsListener::~TlsListener() {
    if (m_reserveFd >= 0)
        ::close(m_reserveFd);
}

void TlsListener::takeReserve() {
    if (m_reserveFd < 0 && m_options.reserveDescriptor)
        m_reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TlsListener::setDescriptorShortageHandler(DescriptorShortageHandler handler) {
    m_shortageHandler = std::move(handler);
}

void TlsListener::setPreSharedKeys(const QList<PreSharedKey> &keys) {
    const bool had = m_context->hasKeys();
    try {
        m_context->setKeys(keys);
    } catch (const NetworkError &) {
        // Keys that TLS cannot take admit nobody.
        m_context->setKeys({});
    }
    if (!m_started || m_finished || had == m_context->hasKeys())
        return;
    if (!m_context->hasKeys()) {
        // Nobody can get in: not announced until somebody can.
        delete m_registration;
        m_registration = nullptr;
    } else {
        startAnnouncing();
    }
}

void TlsListener::startAnnouncing() {
    if (!m_options.advertise || m_registration || !m_server)
        return;
    m_registration = new AvahiRegistration(this);
    ++m_registrations;
    m_registration->onRegistered = [this](const QString &) { postAdvertisement(true); };
    m_registration->onNotAnnounced = [this](const NetworkError &reason) {
        postAdvertisement(false, reason);
    };
    m_registration->start(m_serviceName, m_serviceType, m_server->serverPort());
}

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
    // QTcpServer only makes the socket: it reports a failed accept() once per socket at most
    // (then it keeps polling a queue it cannot take from), so we accept ourselves.
    m_server = new QTcpServer(this);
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
    m_server->pauseAccepting();
    m_acceptNotifier = new QSocketNotifier(m_server->socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &TlsListener::acceptPending);
    takeReserve();
    // Listening does not wait for the announcement: a phone given the address by hand gets
    // through without a DNS-SD daemon.
    postState(State::ready);
    if (m_context->hasKeys())
        startAnnouncing();
}

void TlsListener::setAdvertisementHandler(AdvertisementHandler handler) {
    m_advertisementHandler = std::move(handler);
}

void TlsListener::postAdvertisement(bool announced, const std::optional<NetworkError> &reason) {
    // After the ready state, in order: both go through the queue.
    // A registration withdrawn meanwhile (no key) says nothing any more.
    QMetaObject::invokeMethod(
        this,
        [this, announced, reason, registration = m_registrations] {
            if (m_finished || !m_registration || registration != m_registrations)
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

// Out of descriptors: the reserve takes the newcomer off the queue; the oldest connection
// that has not got in makes way for it (strangers holding connections open must not keep a
// phone out), and when there is none the newcomer is closed at once, so that it learns it is
// refused instead of waiting in the queue. The newcomer's descriptor, or -1; *refused tells a
// newcomer taken and closed from a reserve that could not help.
int TlsListener::acceptWithReserve(bool *refused) {
    *refused = false;
    if (m_reserveFd < 0)
        return -1;
    ::close(m_reserveFd);
    m_reserveFd = -1;
    const int fd = ::accept4(int(m_server->socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        takeReserve();
        return -1;
    }
    const bool madeRoom = m_shortageHandler && m_shortageHandler();
    takeReserve();
    if (!madeRoom && m_reserveFd < 0) {
        ::close(fd);
        takeReserve();
        *refused = true;
        return -1;
    }
    return fd;
}

void TlsListener::acceptFailed(int code) {
    if (m_finished || !m_server)
        return;
    if (!m_acceptFailingSince.isValid())
        m_acceptFailingSince.start();
    if (m_acceptFailingSince.elapsed() >= m_options.acceptGiveUpMs) {
        fail(NetworkError(NetworkError::Domain::posix, code ? code : EIO,
                          QString::fromLocal8Bit(std::strerror(code ? code : EIO))));
        return;
    }
    // Descriptors or memory may be back in a moment; the connection waits in the kernel's
    // queue meanwhile, and the queue is not polled in vain until then.
    m_acceptNotifier->setEnabled(false);
    QTimer::singleShot(m_options.acceptRetryMs, this, [this] {
        if (!m_finished && m_acceptNotifier)
            m_acceptNotifier->setEnabled(true);
    });
}

void TlsListener::acceptPending() {
    takeReserve();
    QPointer<TlsListener> self(this);
    // A turn takes a bounded number, so that a flood of connections does not hold up the
    // event loop; the rest come with the next turn.
    for (int taken = 0; taken < 64 && self && !m_finished && m_server; ++taken) {
        int fd = ::accept4(int(m_server->socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                break;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO)
                continue; // that one is gone; the queue goes on
            if (error == EMFILE || error == ENFILE) {
                bool refused = false;
                fd = acceptWithReserve(&refused);
                if (refused)
                    continue;
            }
            if (fd < 0) {
                acceptFailed(error);
                return;
            }
        }
        m_acceptFailingSince.invalidate();
        if (!m_context->hasKeys() || !m_newConnectionHandler) {
            // Nobody can get in now: closed at once, without a TLS byte.
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<TlsConnection>(fd, m_context, m_parameters);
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
        closeSocket();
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

void TlsListener::closeSocket() {
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    m_server->close();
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
    if (m_server)
        closeSocket();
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
    auto context = std::make_shared<TlsServerContext>(parameters);
    return std::make_unique<TlsListener>(std::move(context), parameters, m_options, m_lastPort);
}
