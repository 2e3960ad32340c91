// A listener started before the avahi-daemon (scripts/with-avahi --daemon-after): it listens at
// once, is not announced while there is no daemon, and is announced as soon as one appears.
#include "DirectTransport.h"
#include "TlsListener.h"

#include <QProcess>
#include <QTest>
#include <QUuid>

using namespace Qt::StringLiterals;

// Records each state and announcement report of one listener in order, and compares the complete
// lists while the daemon is first absent and then present. At the end a separate avahi-browse
// process confirms that the service can be found from outside.
class TestDnsSdLateDaemon final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test function. QC_AVAHI_SKIP is looked at first because its value carries
    // the reason, which the general message below would hide.
    void init() {
        if (qEnvironmentVariableIsSet("QC_AVAHI_SKIP"))
            QSKIP(
                qPrintable(u"no private avahi-daemon: "_s + qEnvironmentVariable("QC_AVAHI_SKIP")));
        if (!qEnvironmentVariableIsSet("QC_AVAHI_LATER"))
            QSKIP("run through scripts/with-avahi --daemon-after, which starts the daemon late");
    }

    void announcedWhenTheDaemonAppears() {
        const QString name = DirectTransport::serviceName(u"Early"_s, QUuid::createUuid());
        TlsListenerFactory factory;
        auto listener = factory.makeListener(DirectTransport::parameters({{u"pair"_s, u"1"_s}}));
        listener->setService(name, DirectTransport::serviceType());
        QList<Listener::State> states;
        QList<bool> advertisements;
        listener->setStateUpdateHandler(
            [&](Listener::State state, const std::optional<NetworkError> &) {
                states.append(state);
            });
        listener->setAdvertisementHandler(
            [&](bool announced, const std::optional<NetworkError> &) {
                advertisements.append(announced);
            });
        listener->start();
        QTRY_COMPARE(states, QList<Listener::State>{Listener::State::ready});
        QTRY_COMPARE(advertisements, QList<bool>{false});

        // The whole history has to match: a second false before the true would make the comparison
        // fail. The inner parentheses keep the macro from splitting its argument at the comma.
        QTRY_COMPARE_WITH_TIMEOUT(advertisements, (QList<bool>{false, true}), 20000);
        // The daemon's arrival changes the announcement alone; the listener must not report ready
        // a second time.
        QCOMPARE(states, QList<Listener::State>{Listener::State::ready});
        QProcess browser;
        // With -t the browser exits after listing what it knows, which waitForFinished() relies
        // on; -r resolves each service, so that its port is printed, and -p separates the fields
        // with semicolons.
        browser.start(u"avahi-browse"_s, {u"-rpt"_s, DirectTransport::serviceType()});
        QVERIFY(browser.waitForFinished(15000));
        const QByteArray seen = browser.readAllStandardOutput();
        // The semicolons on both sides demand a complete field: ";4711;" does not match inside
        // ";47110;".
        const QByteArray port = QByteArray(";") + QByteArray::number(listener->port()) + ';';
        QVERIFY2(seen.contains(port), seen.constData());
    }
};

QTEST_GUILESS_MAIN(TestDnsSdLateDaemon)
#include "tst_dnssdlatedaemon.moc"
