// The handshake timer on real time: a phone that finishes TLS and then says nothing is cut off
// 20 seconds after it was accepted. It knew the code, so that costs no attempt.

#include "TlsReceiver.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace tlsrig;

class TestPeerLinkTlsTimeout final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void silentPhoneIsCutOff() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        Receiver receiver(folder.filePath(u"keys"_s));
        QVERIFY(receiver.start());

        QElapsedTimer clock;
        clock.start();
        PskTestClient phone;
        QVERIFY2(phone.connectTo(receiver.port(), u"pair"_s, receiver.link->pairingCode()),
                 qPrintable(phone.errorString()));
        QVERIFY(receiver.link->hasChannel());
        QVERIFY(phone.waitForClosed(25000));
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= 19500 && elapsed < 24000, qPrintable(QString::number(elapsed)));
        QVERIFY(!receiver.link->hasChannel());
        QCOMPARE(receiver.link->attempts(), 0);
        QCOMPARE(receiver.link->status(),
                 u"Direct link lost: Handshake timed out · Waiting to reconnect automatically"_s);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_GUILESS_MAIN(TestPeerLinkTlsTimeout)
#include "tst_peerlink_tls_timeout.moc"
