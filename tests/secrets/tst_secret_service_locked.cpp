// A locked login keyring on a private session bus (scripts/with-secret-service). No display is
// set, so no unlock prompt can open: the unlock is refused and every call must say so promptly.
#include "FakeSecureRandom.h"
#include "PairingVault.h"
#include "SecretServiceStore.h"
#include "SecretTestSupport.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const SecretStore::Query receiver{u"com.lanternpost.pairing.v1"_s, u"receiver"_s};
const SecretStore::Query senderQuery{u"com.lanternpost.pairing.v1"_s, u"sender"_s};

} // namespace

class TestSecretServiceLocked final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("QC_TEST_KEYRING_PID"))
            QSKIP("needs scripts/with-secret-service");
        SecretServiceStore store;
        FakeSecureRandom random;
        PairingVault vault(PairingVault::Role::receiver, store, random);
        QVERIFY(SecretTest::lockLoginCollection());
    }

    void callsOnTheLockedItemAreRefused_data() {
        QTest::addColumn<QString>("call");
        QTest::newRow("copyMatching") << u"copyMatching"_s;
        QTest::newRow("update") << u"update"_s;
        QTest::newRow("add to locked collection") << u"add"_s;
    }
    void callsOnTheLockedItemAreRefused() {
        QFETCH(QString, call);
        // The prompt bound is the default one: the refusal must come from the service, not
        // from our time-out.
        SecretServiceStore store;
        QElapsedTimer clock;
        clock.start();
        std::int32_t status = 0;
        std::optional<QByteArray> data;
        if (call == u"copyMatching"_s)
            status = store.copyMatching(receiver, &data);
        else if (call == u"update"_s)
            status = store.update(receiver, "{}");
        else
            status = store.add(senderQuery, "{}",
                               SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly);
        QCOMPARE(status, SecretStatus::interactionNotAllowed);
        QVERIFY2(clock.elapsed() < 3000, QByteArray::number(clock.elapsed()).constData());
        QVERIFY(!data);
    }

    void vaultCreationFailsWithTheLockedStatus() {
        SecretServiceStore store;
        FakeSecureRandom random;
        try {
            PairingVault vault(PairingVault::Role::receiver, store, random);
            QFAIL("creation did not throw");
        } catch (const PairingVault::VaultError &error) {
            QCOMPARE(error.status(), -25308);
            QVERIFY(error.localizedDescription().contains(u"-25308"_s));
        }
    }

    // Nothing was added beside the locked item, nothing to the locked collection.
    void noItemWasAdded() {
        QCOMPARE(SecretTest::itemCount(), 1);
        QCOMPARE(SecretTest::itemCount(u"sender"_s), 0);
    }
};

QTEST_GUILESS_MAIN(TestSecretServiceLocked)
#include "tst_secret_service_locked.moc"
