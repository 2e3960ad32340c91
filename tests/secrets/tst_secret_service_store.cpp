// Against a real gnome-keyring-daemon on a private session bus (scripts/with-secret-service).
#include "FakeSecureRandom.h"
#include "PairingVault.h"
#include "SecretServiceStore.h"
#include "SecretStoreSelection.h"
#include "SecretTestSupport.h"

#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Drives SecretServiceStore and PairingVault against a live daemon and checks the outcome through
// secret-tool and a second process, so that the shared item counts and not the state of this
// process. The tests depend on their order, since they hand on one receiver item: absent at first,
// then created by the vault, grown to four devices, removed from outside and added again. Near the
// end the daemon is stopped for a while, and the last test needs it running again.
const SecretStore::Query receiver{u"com.lanternpost.pairing.v1"_s, u"receiver"_s};

} // namespace

class TestSecretServiceStore final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("QC_TEST_KEYRING_PID"))
            QSKIP("needs scripts/with-secret-service");
    }

    void missingItemIsNotFound() {
        SecretServiceStore store;
        std::optional<QByteArray> data;
        QCOMPARE(store.copyMatching(receiver, &data), SecretStatus::itemNotFound);
        QVERIFY(!data);
        // Updating must not create the item; the count below confirms that nothing appeared.
        QCOMPARE(store.update(receiver, "{}"), SecretStatus::itemNotFound);
        QCOMPARE(SecretTest::itemCount(), 0);
    }

    void vaultCreatesReloadsAndSaves() {
        SecretServiceStore store;
        FakeSecureRandom random;
        PairingVault vault(PairingVault::Role::receiver, store, random);
        // Formatted exactly as the probe program prints it, so the two can be compared as text.
        const QString identity = vault.records().identity.toString(QUuid::WithoutBraces).toUpper();

        // The item, as other tools of the desktop see it.
        const SecretTest::Run found = SecretTest::lookup();
        QCOMPARE(found.exitCode, 0);
        QVERIFY(PairingRecords::decode(found.out) == vault.records());
        QCOMPARE(SecretTest::itemCount(), 1);
        const SecretTest::Run listed =
            SecretTest::run(u"secret-tool"_s, {u"search"_s, u"--all"_s, u"service"_s,
                                               receiver.service, u"account"_s, receiver.account});
        QVERIFY(listed.out.contains("label = Quillcast pairing\n"));

        // A new process loads the same identity.
        SecretTest::Run second = SecretTest::probe({u"vault"_s});
        QCOMPARE(second.values().value(u"identity"_s), identity);
        QCOMPARE(second.values().value(u"devices"_s), u"0"_s);

        // Saves update the one item in place.
        PairingRecords records = vault.records();
        // Three phones are added here and a fourth by the other process further down, which
        // explains the counts of 4.
        for (int i = 0; i < 3; ++i) {
            records.remember({QUuid::createUuid(), u"手机 %1"_s.arg(i), vault.makeToken()});
            vault.save(records);
        }
        QCOMPARE(vault.records(), records);
        QCOMPARE(SecretTest::itemCount(), 1);
        QVERIFY(PairingRecords::decode(SecretTest::lookup().out) == records);

        // Another process saves, this one reads it back.
        second = SecretTest::probe({u"remember"_s, u"Pixel"_s});
        QCOMPARE(second.values().value(u"identity"_s), identity);
        QCOMPARE(second.values().value(u"devices"_s), u"4"_s);
        // The output of the probe program may be logged, so it must not contain the token of a
        // phone it has loaded.
        QVERIFY(!second.out.contains(records.devices.first().token.toUtf8()));
        QCOMPARE(SecretTest::itemCount(), 1);
        std::optional<QByteArray> data;
        // Asks the store and not the vault object, so the fourth phone can only have come from the
        // keyring.
        QCOMPARE(store.copyMatching(receiver, &data), SecretStatus::success);
        QVERIFY(data);
        QCOMPARE(PairingRecords::decode(*data).devices.size(), 4);
    }

    void addNeverMakesASecondItem() {
        SecretServiceStore store;
        // Relies on the item left by the previous test. Adding over it must fail, because a second
        // item with the same attributes would make later lookups ambiguous.
        QCOMPARE(
            store.add(receiver, "{}", SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly),
            SecretStatus::otherFailure);
        QCOMPARE(SecretTest::itemCount(), 1);
    }

    void itemMadeByAnotherToolIsUpdatedInPlace() {
        const SecretStore::Query sender{receiver.service, u"sender"_s};
        // secret-tool reads the secret from its standard input, here "old". The item gets a
        // foreign label, so update() has to find it by service and account alone.
        const SecretTest::Run stored =
            SecretTest::run(u"secret-tool"_s,
                            {u"store"_s, u"--label=elsewhere"_s, u"service"_s, sender.service,
                             u"account"_s, sender.account},
                            QProcessEnvironment::systemEnvironment(), "old");
        QCOMPARE(stored.exitCode, 0);
        SecretServiceStore store;
        QCOMPARE(store.update(sender, "new"), SecretStatus::success);
        QCOMPARE(SecretTest::lookup(u"sender"_s).out, QByteArray("new"));
        QCOMPARE(SecretTest::itemCount(u"sender"_s), 1);
    }

    void itemRemovedFromOutsideIsAddedAgain() {
        SecretServiceStore store;
        FakeSecureRandom random;
        // The vault loads its records before the item is cleared and so still holds them. When it
        // saves, there is no item left to update and it has to add one.
        PairingVault vault(PairingVault::Role::receiver, store, random);
        const SecretTest::Run cleared =
            SecretTest::run(u"secret-tool"_s, {u"clear"_s, u"service"_s, receiver.service,
                                               u"account"_s, receiver.account});
        QCOMPARE(cleared.exitCode, 0);
        QCOMPARE(SecretTest::itemCount(), 0);
        PairingRecords records = vault.records();
        // Needs at least one remembered phone, which the earlier tests left in the item; first()
        // must not be called on an empty list.
        records.forget(records.devices.first().id);
        vault.save(records);
        QCOMPARE(SecretTest::itemCount(), 1);
        QVERIFY(PairingRecords::decode(SecretTest::lookup().out) == records);
    }

    // A service that stops answering (here: a stopped daemon) fails within the bound.
    void hungServiceFailsWithinTheBound() {
        const pid_t keyring = pid_t(qEnvironmentVariableIntValue("QC_TEST_KEYRING_PID"));
        // An unset or malformed variable gives 0, and kill() with 0 would stop this test's own
        // process group.
        QVERIFY(keyring > 0);
        QCOMPARE(::kill(keyring, SIGSTOP), 0);
        // Resumes the daemon even when a check below fails and returns early; otherwise each later
        // call would meet a stopped service.
        const auto resume = qScopeGuard([keyring] { ::kill(keyring, SIGCONT); });

        SecretServiceStore store(1000ms);
        QElapsedTimer clock;
        clock.start();
        std::optional<QByteArray> data;
        // A silent service must not be reported as itemNotFound, or a caller would take it for a
        // first start and replace the identity.
        QCOMPARE(store.copyMatching(receiver, &data), SecretStatus::notAvailable);
        QVERIFY2(clock.elapsed() < 4000, QByteArray::number(clock.elapsed()).constData());
        QVERIFY(!data);

        // The default bound, through the selection of another process: auto falls back.
        const SecretTest::Run fallback = SecretTest::probe({u"vault"_s, u"auto"_s});
        // The lower limit shows that the other process really waited out the default bound before
        // it fell back; an instant refusal would finish far sooner.
        QVERIFY2(fallback.elapsedMs >= 4500 && fallback.elapsedMs < 12000,
                 QByteArray::number(fallback.elapsedMs).constData());
        QVERIFY(fallback.values().contains(u"identity"_s));
        QVERIFY(fallback.err.contains("-25291"));
        QVERIFY(fallback.err.contains(QByteArray(qgetenv("XDG_STATE_HOME") + "/quillcast")));
    }

    void serviceAnswersAgainAfterwards() {
        SecretServiceStore store;
        std::optional<QByteArray> data;
        // Success also shows that the item outlived the stop.
        QCOMPARE(store.copyMatching(receiver, &data), SecretStatus::success);
        QVERIFY(data);
    }
};

QTEST_GUILESS_MAIN(TestSecretServiceStore)
#include "tst_secret_service_store.moc"
