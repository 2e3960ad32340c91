#pragma once

#include "UserFacingError.h"

#include <QList>
#include <QObject>
#include <QString>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;
class QTimer;

// Another receiver of this user holds the same pairing store.
class StoreInUseError : public UserFacingError {
public:
    explicit StoreInUseError(qint64 pid)
        : m_pid(pid) {}
    qint64 pid() const { return m_pid; }
    QString localizedDescription() const override;

private:
    qint64 m_pid;
};

// The claim on a store could not be made (its folder cannot hold a lock, the bus refused the
// name): starting anyway could put two receivers on one store.
class StoreLockError : public UserFacingError {
public:
    explicit StoreLockError(QString reason)
        : m_reason(std::move(reason)) {}
    QString localizedDescription() const override { return m_reason; }

private:
    QString m_reason;
};

// One receiver per pairing store: two receivers on one store would each save their own copy of
// the records, and the last writer would win. The claim is held where the store is, so that
// every way of reaching the store finds it, whatever runtime folder or path a start has:
//   - a file store: an flock on the file "receiver.lock" in the store's folder (the same
//     folder through another path or a bind mount is the same inode, hence the same lock);
//   - the Secret Service: a well-known name on the session bus that reaches it.
// The kernel and the bus let go with the process. The windowed receiver also listens on a
// local socket (beside the lock where the path allows, else in the runtime folder) for later
// starts that ask it to bring its window forward.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim { held, taken, failed };
    struct Store {
        bool secretService = false;
        QString folder; // a file store's folder
    };

    static constexpr int maximumClients = 8;
    static constexpr int requestTimeoutMs = 1000;
    static constexpr int socketCheckMs = 2000;
    // The bus name that stands for the Secret Service's pairing records.
    static const QString busName;

    // stores: every store this start may touch (auto may read both and merge one into the
    // other); each is claimed.
    explicit SingleInstance(QList<Store> stores, QObject *parent = nullptr);
    ~SingleInstance() override;

    // held: this process now holds every store; taken: another receiver holds one
    // (holderPid()); failed: a claim could not be made (problem() says why and where).
    Claim claim();
    qint64 holderPid() const { return m_holderPid; }
    QString problem() const { return m_problem; }

    // Asks the holder to show its window; true once it answered (a headless holder never does).
    bool askHolderToShow(int timeoutMs = 3000);
    // The holder's side: showRequested for every later start that asks.
    bool acceptShowRequests();

    // The lock file of a file store, and the socket that a store's holder listens on.
    static QString lockPath(const QString &folder);
    QString socketPath(int store = 0) const;

Q_SIGNALS:
    void showRequested();

private:
    struct Held {
        Store store;
        int lockFd = -1;
        QString socketPath;
        QLocalServer *server = nullptr;
        ino_t socketInode = 0;
    };
    Claim claimFolder(Held &held);
    Claim claimBusName(Held &held);
    bool listen(Held &held);
    void takeClient(QLocalServer *server);
    void checkSockets();

    QList<Held> m_held;
    QList<QLocalSocket *> m_clients; // oldest first
    QTimer *m_socketCheck = nullptr;
    qint64 m_holderPid = 0;
    int m_takenBy = -1; // the store that another receiver holds
    QString m_problem;
    bool m_claimed = false;
};
