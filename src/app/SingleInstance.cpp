#include "SingleInstance.h"

#include "L10n.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {
const QByteArray showRequest = "show\n";
const QByteArray shownAnswer = "shown\n";
} // namespace

QString StoreInUseError::localizedDescription() const {
    return L10n::text(
        u"另一个 Quillcast 接收器（进程 %@）正在使用同一个配对记录存放处；每个存放处只能运行一个接收器。"_s,
        {m_pid > 0 ? QString::number(m_pid) : u"?"_s});
}

SingleInstance::SingleInstance(const QString &storeIdentity, QObject *parent)
    : QObject(parent) {
    // Qt makes the runtime folder owner-only when XDG_RUNTIME_DIR is not set.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    const QByteArray digest =
        QCryptographicHash::hash(storeIdentity.toUtf8(), QCryptographicHash::Sha256).toHex();
    m_base = folder + u"/quillcast-"_s + QString::fromLatin1(digest.left(16));
}

SingleInstance::~SingleInstance() {
    if (m_server) {
        m_server->close();
        QLocalServer::removeServer(socketPath());
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd); // releases the lock
}

bool SingleInstance::claim() {
    if (m_lockFd >= 0)
        return true;
    const QByteArray path = QFile::encodeName(lockPath());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return true; // no place for a lock (read-only runtime folder): nothing to guard with
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_lockFd = fd;
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0)
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
    return true;
}

qint64 SingleInstance::holderPid() const {
    QFile file(lockPath());
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.read(32).trimmed().toLongLong();
}

bool SingleInstance::askHolderToShow(int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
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
    if (m_lockFd < 0 || m_server)
        return m_server != nullptr;
    // A socket left by a holder that crashed: we hold the lock, so it is no one's.
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath())) {
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                // One short request per connection; anything else is dropped.
                if (client->bytesAvailable() < showRequest.size())
                    return;
                const QByteArray request = client->read(showRequest.size());
                if (request == showRequest) {
                    client->write(shownAnswer);
                    Q_EMIT showRequested();
                }
                client->disconnectFromServer();
            });
        }
    });
    return true;
}
