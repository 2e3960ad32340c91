#pragma once

#include "UserFacingError.h"

#include <QObject>
#include <QString>

class QLocalServer;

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

// One receiver per user and pairing store: two receivers on one store would each save their
// own copy of the records, and the last writer would win. The claim is a lock on a file in the
// user's runtime folder, which the kernel releases with the process; the windowed receiver
// also listens there for later starts that ask it to bring its window forward.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // storeIdentity names the store (the same store, the same text).
    explicit SingleInstance(const QString &storeIdentity, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process now holds the store; false when another receiver does.
    bool claim();
    // The process that holds the store, as it wrote itself into the lock; 0 when unknown.
    qint64 holderPid() const;

    // Asks the holder to show its window; true once it answered (a headless holder never does).
    bool askHolderToShow(int timeoutMs = 3000);
    // The holder's side: showRequested for every later start that asks.
    bool acceptShowRequests();

    QString lockPath() const { return m_base + QStringLiteral(".lock"); }
    QString socketPath() const { return m_base + QStringLiteral(".socket"); }

Q_SIGNALS:
    void showRequested();

private:
    QString m_base;
    int m_lockFd = -1;
    QLocalServer *m_server = nullptr;
};
