// A Secret Service without a login keyring, so without a default collection to keep the item
// in (scripts/with-secret-service --no-login-keyring): as on a machine where the daemon was
// started by the bus rather than by the login.
#include "FakeSecureRandom.h"
#include "PairingVault.h"
#include "SecretServiceStore.h"
#include "SecretTestSupport.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Checks a Secret Service that answers but has nowhere to keep an item: lookups find nothing,
// while adding and probing fail. The vault has to pass that failure on, whereas the auto choice
// goes to the private file instead. The first tests call the store in this process, the last one
// runs the probe program and reads its output.
const SecretStore::Query receiver{u"com.lanternpost.pairing.v1"_s, u"receiver"_s};

} // namespace

class TestSecretServiceNoLogin final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("QC_TEST_KEYRING_PID"))
            QSKIP("needs scripts/with-secret-service --no-login-keyring");
    }

    void nothingCanBeAdded() {
        SecretServiceStore store;
        std::optional<QByteArray> data;
        // A lookup needs no collection, so this is an ordinary "not found"; only storing runs into
        // the missing one.
        QCOMPARE(store.copyMatching(receiver, &data), SecretStatus::itemNotFound);
        QCOMPARE(
            store.add(receiver, "{}", SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly),
            SecretStatus::otherFailure);
        QCOMPARE(SecretTest::itemCount(), 0);
        QCOMPARE(store.probe(), SecretStatus::otherFailure);
    }

    void vaultCreationFails() {
        SecretServiceStore store;
        FakeSecureRandom random;
        try {
            PairingVault vault(PairingVault::Role::receiver, store, random);
            QFAIL("creation did not throw");
        } catch (const PairingVault::VaultError &error) {
            QCOMPARE(error.status(), SecretStatus::otherFailure);
        }
    }

    void autoKeepsTheRecordsInThePrivateFile() {
        const SecretTest::Run fallback = SecretTest::probe({u"remember"_s, u"Pixel"_s, u"auto"_s});
        QCOMPARE(fallback.values().value(u"devices"_s), u"1"_s);
        // The notice on stderr has to name both the status that ruled the service out and the
        // folder used instead.
        QVERIFY(fallback.err.contains("-26276"));
        QVERIFY(fallback.err.contains(QByteArray(qgetenv("XDG_STATE_HOME") + "/quillcast")));
        QCOMPARE(SecretTest::itemCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSecretServiceNoLogin)
#include "tst_secret_service_no_login.moc"
