#include "SingleInstance.h"

#include "L10n.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

const QString SingleInstance::busName = u"com.lanternpost.Quillcast.PairingStore"_s;

namespace {

const QByteArray showRequest = "show\n";
const QByteArray shownAnswer = "shown\n";
const QByteArray lockName = "receiver.lock";
const QString socketName = u"receiver.socket"_s;
// Room for a socket path (sun_path is 108 bytes with its terminating zero).
constexpr qsizetype maximumSocketPath = 100;
// The bus answers its own requests at once; a bus that does not is no bus to rely on.
constexpr int busTimeoutMs = 3000;

QString runtimeFolder() {
    // Qt makes the runtime folder owner-only when XDG_RUNTIME_DIR is not set.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder.isEmpty() ? QDir::tempPath() : folder;
}

QString inRuntimeFolder(const QByteArray &what) {
    const QByteArray digest = QCryptographicHash::hash(what, QCryptographicHash::Sha256).toHex();
    return runtimeFolder() + u"/quillcast-"_s + QString::fromLatin1(digest.left(16)) +
           u".socket"_s;
}

QString causeText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool ownerOnly(const struct stat &st) {
    return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

qint64 readPid(int fd) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    return n > 0 ? QByteArray(buffer, int(n)).trimmed().toLongLong() : 0;
}

} // namespace

QString StoreInUseError::localizedDescription() const {
    return L10n::text(
        u"另一个 Quillcast 接收器（进程 %@）正在使用同一个配对记录存放处；每个存放处只能运行一个接收器。"_s,
        {m_pid > 0 ? QString::number(m_pid) : u"?"_s});
}

SingleInstance::SingleInstance(QList<Store> stores, QObject *parent)
    : QObject(parent) {
    for (Store &store : stores) {
        if (!store.secretService)
            store.folder = QDir::cleanPath(QDir::current().absoluteFilePath(store.folder));
        m_held.append(Held{store});
    }
}

SingleInstance::~SingleInstance() {
    for (Held &held : m_held) {
        if (held.server) {
            held.server->close();
            // Only our own socket: another may have taken the place since.
            struct stat st {};
            if (::lstat(QFile::encodeName(held.socketPath).constData(), &st) == 0 &&
                st.st_ino == held.socketInode)
                QFile::remove(held.socketPath);
        }
        if (held.lockFd >= 0)
            ::close(held.lockFd); // releases the lock
    }
}

QString SingleInstance::lockPath(const QString &folder) {
    return QDir::cleanPath(QDir::current().absoluteFilePath(folder)) + u'/' +
           QString::fromLatin1(lockName);
}

QString SingleInstance::socketPath(int store) const {
    return store >= 0 && store < m_held.size() ? m_held.at(store).socketPath : QString();
}

SingleInstance::Claim SingleInstance::claim() {
    if (m_claimed)
        return Claim::held;
    for (int i = 0; i < m_held.size(); ++i) {
        Held &held = m_held[i];
        const Claim claim = held.store.secretService ? claimBusName(held) : claimFolder(held);
        if (claim != Claim::held) {
            m_takenBy = i;
            return claim;
        }
    }
    m_claimed = true;
    return Claim::held;
}

SingleInstance::Claim SingleInstance::claimFolder(Held &held) {
    const QString &folder = held.store.folder;
    const auto fail = [&](const QString &where, const QString &why) {
        m_problem = L10n::text(u"无法锁定配对记录的存放处 %@：%@"_s, {where, why});
        return Claim::failed;
    };
    const QByteArray path = QFile::encodeName(folder);
    // Made as the file store makes it: private, with any missing folder on the way.
    for (qsizetype slash = path.indexOf('/', 1); slash != -1; slash = path.indexOf('/', slash + 1))
        ::mkdir(path.left(slash).constData(), 0700);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return fail(folder, causeText(errno));
    const int dir = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        const int error = errno;
        return fail(folder, error == ELOOP || error == ENOTDIR
                                ? L10n::text(u"这是符号链接或不是文件夹"_s)
                                : causeText(error));
    }
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !ownerOnly(st)) {
        ::close(dir);
        return fail(folder, L10n::text(u"文件夹必须属于本人，且只有本人可以访问（权限 0700）"_s));
    }
    // The socket beside the lock, so that a start with another runtime folder finds it too;
    // in the runtime folder, named after the folder itself, when the path is too long.
    const QString beside = folder + u'/' + socketName;
    held.socketPath = QFile::encodeName(beside).size() <= maximumSocketPath
                          ? beside
                          : inRuntimeFolder("file:" + QByteArray::number(quint64(st.st_dev)) +
                                            ':' + QByteArray::number(quint64(st.st_ino)));

    const QString lock = folder + u'/' + QString::fromLatin1(lockName);
    const int fd = ::openat(dir, lockName.constData(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    const int openError = errno;
    ::close(dir);
    if (fd < 0)
        return fail(lock, openError == ELOOP ? L10n::text(u"这是符号链接或不是普通文件"_s)
                                             : causeText(openError));
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(lock, L10n::text(u"这是符号链接或不是普通文件"_s));
    }
    if (!ownerOnly(st)) {
        ::close(fd);
        return fail(lock, L10n::text(u"文件必须属于本人，且只有本人可以读写（权限 0600）"_s));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            m_holderPid = readPid(fd);
            ::close(fd);
            return Claim::taken;
        }
        ::close(fd);
        return fail(lock, causeText(error));
    }
    held.lockFd = fd;
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0)
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
    return Claim::held;
}

SingleInstance::Claim SingleInstance::claimBusName(Held &held) {
    held.socketPath = inRuntimeFolder("secret-service");
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus there is no Secret Service either: nothing can be written to it,
    // and the store says so itself when it is opened.
    if (!bus.isConnected())
        return Claim::held;
    const auto busCall = [&bus](const QString &method, const QVariantList &arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s, u"org.freedesktop.DBus"_s,
            method);
        call.setArguments(arguments);
        return bus.call(call, QDBus::Block, busTimeoutMs);
    };
    constexpr uint doNotQueue = 4;
    const QDBusMessage reply = busCall(u"RequestName"_s, {busName, doNotQueue});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        m_problem = L10n::text(u"无法在会话总线上占用名称 %@：%@"_s,
                               {busName, reply.errorMessage()});
        return Claim::failed;
    }
    constexpr uint primaryOwner = 1;
    constexpr uint alreadyOwner = 4;
    const uint answer = reply.arguments().first().toUInt();
    if (answer == primaryOwner || answer == alreadyOwner)
        return Claim::held;
    const QDBusMessage pid = busCall(u"GetConnectionUnixProcessID"_s, {busName});
    if (pid.type() == QDBusMessage::ReplyMessage && !pid.arguments().isEmpty())
        m_holderPid = pid.arguments().first().toLongLong();
    return Claim::taken;
}

bool SingleInstance::askHolderToShow(int timeoutMs) {
    const QString path = socketPath(m_takenBy);
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(showRequest);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    QByteArray answer;
    while (answer.size() < shownAnswer.size() && socket.waitForReadyRead(timeoutMs))
        answer += socket.readAll();
    return answer.startsWith(shownAnswer);
}

bool SingleInstance::acceptShowRequests() {
    if (!m_claimed)
        return false;
    if (m_socketCheck)
        return true;
    bool any = false;
    for (Held &held : m_held)
        any = listen(held) || any;
    // A socket removed from outside (a cleaner of the runtime folder, a user) comes back:
    // otherwise a later start could never bring the window forward again.
    m_socketCheck = new QTimer(this);
    m_socketCheck->setInterval(socketCheckMs);
    connect(m_socketCheck, &QTimer::timeout, this, &SingleInstance::checkSockets);
    m_socketCheck->start();
    return any;
}

bool SingleInstance::listen(Held &held) {
    if (held.socketPath.isEmpty())
        return false;
    if (held.server) {
        held.server->close();
        held.server->deleteLater();
        held.server = nullptr;
    }
    // A socket left by a holder that crashed: we hold the store, so it is no one's.
    QLocalServer::removeServer(held.socketPath);
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(held.socketPath)) {
        delete server;
        return false;
    }
    struct stat st {};
    held.socketInode =
        ::lstat(QFile::encodeName(held.socketPath).constData(), &st) == 0 ? st.st_ino : 0;
    held.server = server;
    connect(server, &QLocalServer::newConnection, this, [this, server] { takeClient(server); });
    return true;
}

void SingleInstance::checkSockets() {
    for (Held &held : m_held) {
        if (held.socketPath.isEmpty())
            continue;
        struct stat st {};
        const bool ours = ::lstat(QFile::encodeName(held.socketPath).constData(), &st) == 0 &&
                          S_ISSOCK(st.st_mode) && st.st_ino == held.socketInode;
        if (!ours || !held.server)
            listen(held);
    }
}

void SingleInstance::takeClient(QLocalServer *server) {
    while (QLocalSocket *client = server->nextPendingConnection()) {
        // A bounded number at a time: idle clients must not use up our descriptors. The
        // oldest makes way; a real start asks at once and is answered at once.
        if (m_clients.size() >= maximumClients)
            m_clients.takeFirst()->abort();
        m_clients.append(client);
        connect(client, &QObject::destroyed, this,
                [this, client] { m_clients.removeOne(client); });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        // One that has not asked within the bound is dropped.
        QTimer::singleShot(requestTimeoutMs, client, [client] { client->abort(); });
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            // One short request per connection; anything else is dropped.
            if (client->bytesAvailable() < showRequest.size())
                return;
            const QByteArray request = client->read(showRequest.size());
            if (request == showRequest) {
                client->write(shownAnswer);
                client->flush();
                Q_EMIT showRequested();
            }
            client->disconnectFromServer();
        });
    }
}
