// quillcast-send finding the receiver with DNS-SD: a private avahi-daemon on the tests' own
// veth pair (scripts/with-avahi), the built receiver advertising itself there.
#include "DirectTransport.h"
#include "ReceiverProcess.h"
#include "SenderProcess.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace e2e;

// Takes the sender through list, pair and text against one live receiver, without ever giving it
// an address. Each run is a separate process, so what pairing stores reaches the text runs only
// through the home and key store they share, and pair has to come before them. The expected
// identity and name are read from the receiver's own advertised name, and results are judged by
// exit codes, output and the receiver's events.
class TestSendDnssd final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // The variable's value is the reason shown for skipping. A skip in initTestCase skips the
        // test functions of the whole class.
        if (qEnvironmentVariableIsSet("QC_AVAHI_SKIP"))
            QSKIP(qPrintable(qEnvironmentVariable("QC_AVAHI_SKIP")));
        QVERIFY(m_home.isValid());
    }

    void listPairAndSendWithoutAnAddress() {
        const QString dir = m_home.path();
        const quint16 port = freePort();
        Receiver receiver(dir, dir + u"/receiver"_s, false, {u"--port"_s, QString::number(port)},
                          true);
        QString problem;
        const auto ready = receiver.waitUntilReady(&problem);
        QVERIFY2(ready, qPrintable(problem));
        const auto advertised = DirectTransport::readInstanceName(ready->service);
        QVERIFY(advertised);

        // An instance of the same type whose name carries no identity is no receiver.
        QProcess stranger;
        stranger.start(u"avahi-publish-service"_s,
                       {u"not a receiver"_s, DirectTransport::serviceType(), u"4"_s});
        QVERIFY(stranger.waitForStarted(5000));
        // Runs on every way out, also when a check fails and returns early, so the extra
        // advertisement does not outlive the test.
        const auto stopStranger = qScopeGuard([&] {
            stranger.kill();
            stranger.waitForFinished(5000);
        });

        Sender sender(dir, dir + u"/sender"_s);
        SenderRun run = sender.run({u"list"_s, u"--json"_s, u"--browse"_s, u"3"_s});
        QCOMPARE(run.exitCode, 0);
        const QStringList lines = run.out.trimmed().split(u'\n');
        // One line for each receiver found: the stranger is advertised at the same time, so a
        // second line would mean it was listed too.
        QCOMPARE(lines.size(), 1);
        const json found = json::parse(lines.first().toStdString());
        QCOMPARE(str(found["id"]), Uuid::text(advertised->id));
        QCOMPARE(str(found["name"]), advertised->displayName);
        QCOMPARE(found["port"].get<int>(), int(port));
        QVERIFY(!str(found["address"]).isEmpty());

        run = sender.run({u"list"_s, u"--browse"_s, u"2"_s});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.startsWith(advertised->displayName + u'\t' + Uuid::text(advertised->id) +
                                    u'\t'),
                 qPrintable(run.out));
        QVERIFY(run.out.trimmed().endsWith(u'\t' + QString::number(port)));

        // The only receiver found is the one paired with, under its advertised name.
        run = sender.run({u"pair"_s, u"--code"_s, ready->code});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains(Uuid::text(advertised->id)), qPrintable(run.err));
        QVERIFY(run.out.contains(advertised->displayName));

        // The remembered receiver is found again by its identity, and by its name.
        run = sender.run({u"text"_s, u"over DNS-SD"_s});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, u"ok\t电脑已收到文字，请在电脑上点击复制\n"_s);
        run = sender.run({u"text"_s, u"--to"_s, advertised->displayName, u"by name"_s});
        QCOMPARE(run.exitCode, 0);
        // The exit code is the sender's word only; this event shows that the text arrived.
        QVERIFY(receiver.waitFor([](const json &e) {
            return e.value("event", "") == "received" && str(e["text"]) == u"by name"_s;
        }));

        run = sender.run({u"text"_s, u"--to"_s, u"nobody here"_s, u"lost"_s});
        // A name that matches no receiver ends with exit code 3.
        QCOMPARE(run.exitCode, 3);
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TestSendDnssd)
#include "tst_send_dnssd.moc"
