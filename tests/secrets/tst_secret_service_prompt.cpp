// A locked login keyring whose unlock prompter starts and never answers
// (scripts/with-secret-service --hanging-prompter): the unlock gives up at its own bound and
// the item counts as locked.
#include "FakeSecureRandom.h"
#include "PairingVault.h"
#include "SecretServiceStore.h"
#include "SecretTestSupport.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Checks that a read which needs an unlock gives up when nobody answers the prompt, and that the
// service can still be used afterwards. Creating a vault in initTestCase() stores the item before
// the keyring is locked, and both tests rely on that state.
const SecretStore::Query receiver{u"com.lanternpost.pairing.v1"_s, u"receiver"_s};

} // namespace

class TestSecretServicePrompt final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("QC_TEST_KEYRING_PID"))
            QSKIP("needs scripts/with-secret-service --hanging-prompter");
        SecretServiceStore store;
        FakeSecureRandom random;
        PairingVault vault(PairingVault::Role::receiver, store, random);
        QVERIFY(SecretTest::lockLoginCollection());
    }

    void unansweredPromptEndsAtItsBound() {
        // The second argument bounds the prompt. The wait must last about 1500 ms, hence at least
        // 1400, and end before 4500, so the other bound of 5000 ms cannot be what stopped it.
        SecretServiceStore store(5000ms, 1500ms);
        // The second round shows that an abandoned prompt does not spoil the next call.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QElapsedTimer clock;
            clock.start();
            std::optional<QByteArray> data;
            QCOMPARE(store.copyMatching(receiver, &data), SecretStatus::interactionNotAllowed);
            QVERIFY2(clock.elapsed() >= 1400 && clock.elapsed() < 4500,
                     QByteArray::number(clock.elapsed()).constData());
            QVERIFY(!data);
        }
    }

    void serviceStillAnswersAfterwards() {
        SecretServiceStore store;
        QElapsedTimer clock;
        clock.start();
        std::optional<QByteArray> data;
        // No item matches, so nothing needs unlocking and the answer comes without a prompt.
        const SecretStore::Query missing{receiver.service, u"sender"_s};
        QCOMPARE(store.copyMatching(missing, &data), SecretStatus::itemNotFound);
        QVERIFY2(clock.elapsed() < 2000, QByteArray::number(clock.elapsed()).constData());
    }
};

QTEST_GUILESS_MAIN(TestSecretServicePrompt)
#include "tst_secret_service_prompt.moc"
