// The peer link with the real file store on a full disk: a 64 KiB tmpfs in a mount namespace
// of this test's own (needs root). The remembered phone keeps coming in, a pairing that cannot
// be saved says why, and none of it spends a pairing attempt.

#include "TlsReceiver.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace tlsrig;

namespace {

QStringList warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message) {
    if (type == QtWarningMsg)
        warnings.append(message);
}

// Fills the file system of folder up to its last byte.
bool fill(const QString &folder) {
    QFile filler(folder + u"/filler"_s);
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    const QByteArray byte(1, 'x');
    while (filler.write(byte) == 1 && filler.flush()) {
    }
    return true;
}

} // namespace

class TestPeerLinkFullDisk final : public QObject {
    Q_OBJECT

    QTemporaryDir m_mountPoint;
    bool m_mounted = false;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_mountPoint.isValid());
        if (::geteuid() != 0)
            QSKIP("needs root for a tmpfs of its own");
        // A private mount namespace: the tmpfs goes with this process, whatever happens.
        QVERIFY(::unshare(CLONE_NEWNS) == 0);
        QVERIFY(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        const QByteArray path = QFile::encodeName(m_mountPoint.path());
        QVERIFY(::mount("tmpfs", path.constData(), "tmpfs", 0, "size=64k,mode=0700") == 0);
        m_mounted = true;
    }
    void cleanupTestCase() {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_mountPoint.path()).constData(), MNT_DETACH);
    }

    void fullDiskSpendsNoAttemptAndSaysWhy() {
        const QString folder = m_mountPoint.path() + u"/keys"_s;
        Receiver receiver(folder);
        QVERIFY(receiver.link->vault());
        QVERIFY(receiver.startAndWaitReady());
        const QUuid phoneIdentity = QUuid::createUuid();
        QString token;
        {
            PskTestClient pairing;
            QVERIFY(pairing.connectTo(receiver.port(), u"pair"_s, receiver.link->pairingCode()));
            QVERIFY(pairing.sendPacket(
                hello(phoneIdentity, receiver.link->pairingCode(), std::nullopt).encode()));
            const auto answer = readPacket(pairing);
            QVERIFY(answer);
            QCOMPARE(answer->kind, Packet::Kind::authenticated);
            token = PairingWelcome::decode(answer->text.toUtf8()).token;
            pairing.close();
            QTRY_VERIFY(!receiver.link->hasChannel());
        }
        QVERIFY(fill(m_mountPoint.path()));
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
        const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });

        // The remembered phone comes back again and again: nothing changes, nothing is written.
        for (int i = 0; i < 6; ++i) {
            PskTestClient phone;
            QVERIFY2(phone.connectTo(receiver.port(), Uuid::text(phoneIdentity), token),
                     qPrintable(phone.errorString()));
            QVERIFY(phone.sendPacket(hello(phoneIdentity, std::nullopt, token).encode()));
            const auto answer = readPacket(phone);
            QVERIFY(answer);
            QCOMPARE(answer->kind, Packet::Kind::authenticated);
            phone.close();
            QTRY_VERIFY(!receiver.link->hasChannel());
        }
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));

        // A new phone cannot be saved: no answer, the cause in the status and on standard
        // error, and however often it tries, pairing does not lock.
        const QString code = receiver.link->pairingCode();
        for (int i = 0; i < PeerLink::attemptLimit + 1; ++i) {
            PskTestClient phone;
            QVERIFY2(phone.connectTo(receiver.port(), u"pair"_s, code),
                     qPrintable(phone.errorString()));
            QVERIFY(phone.sendPacket(hello(QUuid::createUuid(), code, std::nullopt).encode()));
            QVERIFY(!phone.readPacket(3000));
            QTRY_VERIFY(!receiver.link->hasChannel());
        }
        QCOMPARE(receiver.link->attempts(), 0);
        QCOMPARE(receiver.link->pairingCode(), code);
        const QString status = receiver.link->status();
        QVERIFY2(status.contains(u"Could not save the pairing records: File "_s) &&
                     status.contains(u": the disk is full (-26276)"_s),
                 qPrintable(status));
        QVERIFY(!status.contains(token));
        QCOMPARE(warnings.size(), PeerLink::attemptLimit + 1);
        QVERIFY2(warnings.first().contains(u"the disk is full"_s), qPrintable(warnings.first()));
        QCOMPARE(receiver.link->remembered().size(), 1);

        // Room again: the same code pairs.
        QVERIFY(QFile::remove(m_mountPoint.path() + u"/filler"_s));
        PskTestClient phone;
        QVERIFY(phone.connectTo(receiver.port(), u"pair"_s, code));
        QVERIFY(phone.sendPacket(hello(QUuid::createUuid(), code, std::nullopt).encode()));
        const auto answer = readPacket(phone);
        QVERIFY(answer);
        QCOMPARE(answer->kind, Packet::Kind::authenticated);
        QCOMPARE(receiver.link->remembered().size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestPeerLinkFullDisk)
#include "tst_peerlink_full_disk.moc"
