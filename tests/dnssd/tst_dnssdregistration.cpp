// Registration with a real avahi-daemon (started by scripts/with-avahi on a veth pair), seen
// through avahi-browse.
#include "DirectTransport.h"
#include "L10n.h"
#include "TlsListener.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>

#include <cctype>
#include <csignal>

using namespace Qt::StringLiterals;

namespace {

struct Browsed {
    QString name;
    quint16 port;
};

// avahi-browse -p escapes labels: "\\032" for a space (decimal), "\\." for a dot.
QString unescape(const QByteArray &label) {
    // Bytes are gathered first and decoded once at the end, because one character can span several
    // escapes: 书 arrives as the decimal escapes 228, 185 and 166, none of which is valid UTF-8
    // alone.
    QByteArray out;
    for (qsizetype i = 0; i < label.size(); ++i) {
        // The three-digit form is tested before the single-character one, since both start with a
        // backslash. The size check keeps the digits inside the label, and the uchar casts keep
        // isdigit defined for bytes above 127.
        if (label[i] == '\\' && i + 3 < label.size() && std::isdigit(uchar(label[i + 1])) &&
            std::isdigit(uchar(label[i + 2])) && std::isdigit(uchar(label[i + 3]))) {
            // toInt reads base 10, so 032 becomes 32, a space, and not octal 26. The loop's own
            // increment then steps past the third digit.
            out += char(label.mid(i + 1, 3).toInt());
            i += 3;
        } else if (label[i] == '\\' && i + 1 < label.size()) {
            out += label[++i];
        } else {
            out += label[i];
        }
    }
    return QString::fromUtf8(out);
}

// Resolved services of the type, as avahi-browse -rpt prints them.
QList<Browsed> browse(const QString &type) {
    // An empty list means that nothing was resolved, or that the tool did not start or did not
    // exit in time.
    QProcess browser;
    browser.start(u"avahi-browse"_s, {u"-rpt"_s, type});
    if (!browser.waitForStarted(5000))
        return {};
    // Waits on the event loop and does not block, so a listener living in this process can go on
    // handling its events while the browser runs.
    if (!QTest::qWaitFor([&] { return browser.state() == QProcess::NotRunning; }, 15000))
        return {};
    QList<Browsed> out;
    const QList<QByteArray> lines = browser.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        const QList<QByteArray> fields = line.split(';');
        // Only "=" lines carry a resolved port. It is field 8, so nine fields are the least that
        // can be read; the empty piece after the last newline is dropped here too.
        if (fields.size() < 9 || fields[0] != "=")
            continue;
        out.append(Browsed{unescape(fields[3]), quint16(fields[8].toUInt())});
    }
    return out;
}

// Name and port must match in the same entry, so a leftover entry of an earlier listener with this
// name but another port does not count.
bool contains(const QList<Browsed> &list, const QString &name, quint16 port) {
    return std::any_of(list.cbegin(), list.cend(),
                       [&](const Browsed &b) { return b.name == name && b.port == port; });
}

// A started listener together with the history of what its handlers reported. The handlers capture
// this, so the object must stay at its address: tests keep it on the stack or behind a unique_ptr,
// whose move leaves the object in place.
struct Advertised {
    explicit Advertised(const QString &name) {
        TlsListenerFactory factory; // advertising is the default
        listener = factory.makeListener(DirectTransport::parameters({{u"pair"_s, u"1234"_s}}));
        listener->setService(name, DirectTransport::serviceType());
        listener->setStateUpdateHandler(
            [this](Listener::State state, const std::optional<NetworkError> &e) {
                states.append(state);
                if (e)
                    error = e;
            });
        listener->setAdvertisementHandler(
            [this](bool announced, const std::optional<NetworkError> &reason) {
                advertisements.append(announced);
                if (reason)
                    notAnnouncedReason = reason;
            });
        // Started last, so that the name and both handlers are in place before the first report
        // can come.
        listener->start();
    }
    // The latest report decides: true then false gives false, and so does no report yet.
    bool announced() const { return !advertisements.isEmpty() && advertisements.last(); }
    std::unique_ptr<Listener> listener;
    QList<Listener::State> states;
    // Set by an update that carries an error; later updates without one leave it standing, as with
    // notAnnouncedReason.
    std::optional<NetworkError> error;
    QList<bool> advertisements;
    std::optional<NetworkError> notAnnouncedReason;
};

} // namespace

// Qt Test runs the slots in the order of their declaration, which is what keeps the test that
// stops the daemon behind those that need it. Each test names its service with a fresh UUID, so
// entries left by another test cannot match.
class TestDnsSdRegistration final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test and each data row; a skip here skips that run. QC_AVAHI_SKIP is looked
    // at first, so its reason is the one printed.
    void init() {
        if (qEnvironmentVariableIsSet("QC_AVAHI_SKIP"))
            QSKIP(
                qPrintable(u"no private avahi-daemon: "_s + qEnvironmentVariable("QC_AVAHI_SKIP")));
        if (!qEnvironmentVariableIsSet("QC_AVAHI_READY"))
            QSKIP("run through scripts/with-avahi, which starts the daemon");
    }

    void registersNameAndPort_data() {
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<bool>("checkWithdrawal"); // slow: once is enough
        // The space in this name comes back from avahi-browse as a decimal escape; the Chinese row
        // exercises bytes outside ASCII.
        QTest::newRow("ASCII with a space") << u"Desk Test"_s << true;
        QTest::newRow("Chinese") << u"书房的电脑"_s << false;
    }

    void registersNameAndPort() {
        QFETCH(QString, hostName);
        QFETCH(bool, checkWithdrawal);
        const QString name = DirectTransport::serviceName(hostName, QUuid::createUuid());
        Advertised advertised(name);
        QTRY_VERIFY_WITH_TIMEOUT(advertised.announced(), 10000);
        QCOMPARE(advertised.states, QList<Listener::State>{Listener::State::ready});
        // The whole history is compared, so an earlier refusal followed by success would fail here
        // although announced() is true.
        QCOMPARE(advertised.advertisements, QList<bool>{true});
        // Equality shows that no alternative name was taken.
        QCOMPARE(advertised.listener->registeredName(), name);
        const quint16 port = advertised.listener->port();
        QVERIFY(port > 0);
        QVERIFY(contains(browse(DirectTransport::serviceType()), name, port));

        if (!checkWithdrawal)
            return;
        // Cancelled: the service is withdrawn.
        advertised.listener->cancel();
        QTRY_VERIFY(advertised.states.contains(Listener::State::cancelled));
        // The macro evaluates its condition again and again, so each attempt starts a new
        // avahi-browse, until the withdrawal has reached it.
        QTRY_VERIFY_WITH_TIMEOUT(!contains(browse(DirectTransport::serviceType()), name, port),
                                 10000);
    }

    void nameCollisionTakesAlternativeName() {
        const QString name = DirectTransport::serviceName(u"Twin"_s, QUuid::createUuid());
        Advertised first(name);
        QTRY_VERIFY_WITH_TIMEOUT(first.announced(), 10000);
        // The first listener is still announced at this point, which is what forces the collision.
        Advertised second(name);
        QTRY_VERIFY_WITH_TIMEOUT(second.announced(), 10000);
        const QString alternative = second.listener->registeredName();
        QVERIFY(alternative != name);
        // The identity stays at the end, where phones read it; the name before it changes.
        const auto peer = DirectTransport::readInstanceName(name);
        const auto read = DirectTransport::readInstanceName(alternative);
        QVERIFY2(read, qPrintable(alternative));
        QCOMPARE(read->id, peer->id);
        // A display name such as "Twin #2" passes; an unchanged "Twin" does not.
        QVERIFY2(read->displayName.startsWith(u"Twin"_s) && read->displayName != u"Twin"_s,
                 qPrintable(alternative));
        // One browse serves both checks, which shows the two services announced side by side.
        const QList<Browsed> seen = browse(DirectTransport::serviceType());
        QVERIFY(contains(seen, name, first.listener->port()));
        QVERIFY(contains(seen, alternative, second.listener->port()));
    }

    // The link replaces its listener after it failed: the new one must come up under the same
    // name, not as a collision with the one it replaces.
    void replacingListenerKeepsTheName() {
        const QString name = DirectTransport::serviceName(u"Again"_s, QUuid::createUuid());
        auto first = std::make_unique<Advertised>(name);
        QTRY_VERIFY_WITH_TIMEOUT(first->announced(), 10000);
        // The second round replaces a listener that was itself a replacement.
        for (int round = 0; round < 2; ++round) {
            // The order matters: the old listener is cancelled but not yet destroyed when the new
            // one starts, so its name has to be free from the cancel on and not only from the
            // destruction.
            first->listener->cancel();
            auto next = std::make_unique<Advertised>(name);
            first.reset();
            QTRY_VERIFY_WITH_TIMEOUT(next->announced(), 10000);
            QCOMPARE(next->listener->registeredName(), name);
            QTRY_VERIFY_WITH_TIMEOUT(
                contains(browse(DirectTransport::serviceType()), name, next->listener->port()),
                10000);
            // Only the pointer moves, so the handlers' captured this stays valid for the next
            // round.
            first = std::move(next);
        }
    }

    // While no key admits anybody the service is withdrawn; keys back, it is announced again
    // under the same name and port, on the same socket.
    void noKeyWithdrawsTheService() {
        const QString name = DirectTransport::serviceName(u"Locked"_s, QUuid::createUuid());
        Advertised advertised(name);
        QTRY_VERIFY_WITH_TIMEOUT(advertised.announced(), 10000);
        const quint16 port = advertised.listener->port();
        QVERIFY(contains(browse(DirectTransport::serviceType()), name, port));
        // An empty key list leaves the listener running with nobody to admit.
        advertised.listener->setPreSharedKeys({});
        QTRY_VERIFY_WITH_TIMEOUT(!contains(browse(DirectTransport::serviceType()), name, port),
                                 10000);
        advertised.listener->setPreSharedKeys(
            DirectTransport::parameters({{u"pair"_s, u"4321"_s}}).preSharedKeys);
        // Waits for a second entry and not for announced(), which has stayed true: the expected
        // history of two trues shows that this withdrawal is not reported through the handler.
        QTRY_VERIFY_WITH_TIMEOUT(advertised.advertisements.size() == 2, 10000);
        QCOMPARE(advertised.advertisements, (QList<bool>{true, true}));
        QCOMPARE(advertised.listener->registeredName(), name);
        QCOMPARE(advertised.listener->port(), port);
        QTRY_VERIFY_WITH_TIMEOUT(contains(browse(DirectTransport::serviceType()), name, port),
                                 10000);
        // A single ready for the whole test: neither losing the keys nor getting them back is a
        // change of state.
        QCOMPARE(advertised.states, QList<Listener::State>{Listener::State::ready});
    }

    // Last: stops the daemon that the wrapper started. The listener keeps listening and says
    // that it is no longer announced.
    void daemonGoingAwayLeavesTheListenerListening() {
        // An unset or non-numeric variable reads as 0. The check below also matters to kill, which
        // takes 0 or a negative number as a process group and not as one process.
        const qint64 pid = qEnvironmentVariableIntValue("QC_AVAHI_PID");
        if (pid <= 0)
            QSKIP("the wrapper did not say which daemon it started");
        Advertised advertised(DirectTransport::serviceName(u"Lost"_s, QUuid::createUuid()));
        QTRY_VERIFY_WITH_TIMEOUT(advertised.announced(), 10000);
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        QTRY_COMPARE_WITH_TIMEOUT(advertised.advertisements, (QList<bool>{true, false}), 10000);
        QVERIFY(advertised.notAnnouncedReason);
        QCOMPARE(advertised.notAnnouncedReason->domain(), NetworkError::Domain::dns);
        QCOMPARE(advertised.notAnnouncedReason->localizedDescription(),
                 L10n::text(u"Avahi 守护进程未运行"_s));
        QCOMPARE(advertised.states, QList<Listener::State>{Listener::State::ready});
        // A plain TCP connection without a TLS handshake is enough to show that the port still
        // accepts. The blocking wait works in this thread because the kernel completes the
        // connection for a listening socket.
        QTcpSocket phone;
        phone.connectToHost(QHostAddress::LocalHost, advertised.listener->port());
        QVERIFY(phone.waitForConnected(3000));
    }
};

// Runs on QCoreApplication: an event loop, but no display needed.
QTEST_GUILESS_MAIN(TestDnsSdRegistration)
#include "tst_dnssdregistration.moc"
