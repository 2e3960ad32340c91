/*
 * Checks how PairingVault loads, creates and saves pairing records in a secret store, and how it
 * makes tokens. Creation looks up the item of its role and, if there is none, saves records with a
 * new identity; saving tries an update and adds the item only when there was nothing to update.
 * The vault takes over changed records only once the store has accepted them, and a failing store
 * or generator surfaces as a VaultError with its status. The fake store logs its calls, so tests
 * clear the log after construction to see just the step they check. The defaults behind L10n are
 * shared by all tests, so a test that switches the language must switch it back.
 */
#include "FakeDefaults.h"
#include "FakeSecretStore.h"
#include "FakeSecureRandom.h"
#include "JsonError.h"
#include "L10n.h"
#include "PairingVault.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

using Accessibility = SecretStore::Accessibility;

// The fake store files its items under service, slash and account; this is the receiver's.
const QString receiverKey = u"com.lanternpost.pairing.v1/receiver"_s;

RememberedDevice phone(const QString &name, const QString &token) {
    return RememberedDevice{QUuid::createUuid(), name, token};
}

} // namespace

class TestPairingVault final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before the first test. The language is fixed because later tests compare with
    // Chinese text, and the defaults are a member because L10n goes on using them through all
    // tests.
    void initTestCase() {
        m_defaults.values.insert(u"interfaceLanguage"_s, u"zh-Hans"_s);
        L10n::setDefaults(&m_defaults);
    }
    // Unplugs the defaults from L10n while the member still exists.
    void cleanupTestCase() { L10n::setDefaults(nullptr); }

    void firstStartAddsItemAndSecondCreationLoadsIt() {
        FakeSecretStore store;
        FakeSecureRandom random;
        PairingVault first(PairingVault::Role::receiver, store, random);

        // The first save takes the same path as later ones: the lookup finds nothing, the update
        // has nothing to change, and the add creates the item.
        QCOMPARE(store.calls, (QStringList{u"copyMatching"_s, u"update"_s, u"add"_s}));
        QVERIFY(store.items.contains(receiverKey));
        QCOMPARE(store.items.value(receiverKey).accessibility,
                 Accessibility::afterFirstUnlockThisDeviceOnly);
        QVERIFY(!first.records().identity.isNull());
        QVERIFY(first.records().devices.isEmpty());
        QVERIFY(!first.records().preferredID.has_value());
        QCOMPARE(PairingRecords::decode(store.items.value(receiverKey).data), first.records());

        store.calls.clear();
        PairingVault second(PairingVault::Role::receiver, store, random);
        // An existing item is only read. Equal records mean that the identity is the stored one
        // and not a new one.
        QCOMPARE(store.calls, QStringList{u"copyMatching"_s});
        QCOMPARE(second.records(), first.records());
    }

    void roleNamesTheAccount_data() {
        QTest::addColumn<PairingVault::Role>("role");
        QTest::addColumn<QString>("account");
        QTest::newRow("receiver") << PairingVault::Role::receiver << u"receiver"_s;
        QTest::newRow("sender") << PairingVault::Role::sender << u"sender"_s;
    }
    void roleNamesTheAccount() {
        QFETCH(PairingVault::Role, role);
        QFETCH(QString, account);
        FakeSecretStore store;
        FakeSecureRandom random;
        PairingVault vault(role, store, random);
        QCOMPARE(vault.query(), (SecretStore::Query{u"com.lanternpost.pairing.v1"_s, account}));
        // One item per role, so a receiver and a sender on the same store do not overwrite each
        // other's records.
        QCOMPARE(store.items.keys(), QStringList{u"com.lanternpost.pairing.v1/"_s + account});
    }

    void saveWritesAndAdoptsRecords() {
        FakeSecretStore store;
        FakeSecureRandom random;
        PairingVault vault(PairingVault::Role::receiver, store, random);
        PairingRecords changed = vault.records();
        changed.remember(phone(u"手机"_s, vault.makeToken()));

        store.calls.clear();
        vault.save(changed);
        QCOMPARE(store.calls, QStringList{u"update"_s});
        QCOMPARE(vault.records(), changed);
        QCOMPARE(PairingRecords::decode(store.items.value(receiverKey).data), changed);
    }

    void saveAfterItemVanishedAddsItAgain() {
        FakeSecretStore store;
        FakeSecureRandom random;
        PairingVault vault(PairingVault::Role::receiver, store, random);
        // The item disappears behind the vault's back. The vault still has its records in memory,
        // so the next save can write them all back.
        store.items.clear();
        PairingRecords changed = vault.records();
        changed.remember(phone(u"Pixel"_s, vault.makeToken()));

        store.calls.clear();
        vault.save(changed);
        QCOMPARE(store.calls, (QStringList{u"update"_s, u"add"_s}));
        QCOMPARE(vault.records(), changed);
        // The item added again must get the same accessibility as the one from the first start.
        QCOMPARE(store.items.value(receiverKey).accessibility,
                 Accessibility::afterFirstUnlockThisDeviceOnly);
        QCOMPARE(PairingRecords::decode(store.items.value(receiverKey).data), changed);
    }

    void failingSaveLeavesRecordsUnchanged_data() {
        // Each row sets the statuses the fake returns for update and add. After -25300 from the
        // update, save goes on to add; the other update statuses end it at once. The status that
        // ended the save is the one reported, and a duplicate on add does not lead back to another
        // update.
        QTest::addColumn<QList<std::int32_t>>("updateStatuses");
        QTest::addColumn<QList<std::int32_t>>("addStatuses");
        QTest::addColumn<std::int32_t>("status");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("update locked") << QList<std::int32_t>{-25308} << QList<std::int32_t>{}
                                       << std::int32_t(-25308) << QStringList{u"update"_s};
        QTest::newRow("update unreachable") << QList<std::int32_t>{-25291} << QList<std::int32_t>{}
                                            << std::int32_t(-25291) << QStringList{u"update"_s};
        QTest::newRow("add fails") << QList<std::int32_t>{-25300} << QList<std::int32_t>{-26276}
                                   << std::int32_t(-26276) << QStringList{u"update"_s, u"add"_s};
        QTest::newRow("add duplicate")
            << QList<std::int32_t>{-25300} << QList<std::int32_t>{-25299} << std::int32_t(-25299)
            << QStringList{u"update"_s, u"add"_s};
    }
    void failingSaveLeavesRecordsUnchanged() {
        QFETCH(QList<std::int32_t>, updateStatuses);
        QFETCH(QList<std::int32_t>, addStatuses);
        QFETCH(std::int32_t, status);
        QFETCH(QStringList, calls);
        FakeSecretStore store;
        FakeSecureRandom random;
        PairingVault vault(PairingVault::Role::receiver, store, random);
        const PairingRecords before = vault.records();
        const QByteArray storedBefore = store.items.value(receiverKey).data;
        PairingRecords changed = before;
        const QString token = vault.makeToken();
        changed.remember(phone(u"手机"_s, token));

        // The statuses are set only now, so that construction could still create the item
        // normally.
        store.calls.clear();
        store.updateStatuses = updateStatuses;
        store.addStatuses = addStatuses;
        try {
            vault.save(changed);
            QFAIL("save did not throw");
        } catch (const PairingVault::VaultError &error) {
            QCOMPARE(error.status(), status);
            const QString text = error.localizedDescription();
            QCOMPARE(text, u"无法访问密钥存储（"_s + QString::number(status) +
                               u"），请解锁密钥环后重新启动 Quillcast。"_s);
            // Rebuilds the number with a plain hyphen in front, for example "-" and "25308" for
            // -25308, so the text must show the sign as an ordinary character that can be searched
            // for.
            QVERIFY(text.contains(u'-' + QString::number(-status)));
            // The description is meant to be shown, so it must not carry the token that was being
            // saved.
            QVERIFY(!text.contains(token));
        }
        QCOMPARE(store.calls, calls);
        // Memory and store must both be as before; if just one had changed, the vault would go on
        // with records that differ from the stored ones.
        QCOMPARE(vault.records(), before);
        QCOMPARE(store.items.value(receiverKey).data, storedBefore);
    }

    void undecodableItemFailsCreationAndStaysUntouched_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("not json") << QByteArray("pairing");
        QTest::newRow("empty") << QByteArray();
        // Valid JSON with an identity is still not enough: the devices must be there too.
        QTest::newRow("no devices")
            << QByteArray(R"({"identity":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
    }
    void undecodableItemFailsCreationAndStaysUntouched() {
        QFETCH(QByteArray, stored);
        FakeSecretStore store;
        FakeSecureRandom random;
        store.items.insert(receiverKey, {stored, Accessibility::afterFirstUnlockThisDeviceOnly});
        QVERIFY_THROWS_EXCEPTION(JsonError,
                                 PairingVault(PairingVault::Role::receiver, store, random));
        // Only the lookup was made. Treating unreadable data as a first start would replace the
        // item with a new identity and lose the pairings in it.
        QCOMPARE(store.calls, QStringList{u"copyMatching"_s});
        QCOMPARE(store.items.value(receiverKey).data, stored);
    }

    // Looked up when read, in the interface language of that moment.
    void descriptionFollowsTheInterfaceLanguage() {
        const PairingVault::VaultError error(-25308);
        m_defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
        const QString english = error.localizedDescription();
        // Back to Chinese both for the comparisons below and for the tests that follow, as
        // initTestCase does not run again.
        m_defaults.values.insert(u"interfaceLanguage"_s, u"zh-Hans"_s);
        QVERIFY(english.contains(u"(-25308)"_s));
        QVERIFY(english != error.localizedDescription());
        QVERIFY(error.localizedDescription().contains(u"（-25308）"_s));
    }

    void failingLookupFailsCreation_data() {
        QTest::addColumn<std::int32_t>("status");
        QTest::newRow("locked") << std::int32_t(-25308);
        QTest::newRow("unreachable") << std::int32_t(-25291);
        QTest::newRow("other") << std::int32_t(-26276);
        // A status of success with no data is not taken for a missing item; it fails too, with 0
        // as the reported status.
        QTest::newRow("success without data") << std::int32_t(0);
    }
    void failingLookupFailsCreation() {
        QFETCH(std::int32_t, status);
        FakeSecretStore store;
        FakeSecureRandom random;
        store.copyStatuses = {status};
        try {
            PairingVault vault(PairingVault::Role::receiver, store, random);
            QFAIL("creation did not throw");
        } catch (const PairingVault::VaultError &error) {
            QCOMPARE(error.status(), status);
            QVERIFY(
                error.localizedDescription().contains(u"（"_s + QString::number(status) + u"）"_s));
        }
        // A failed lookup does not show that there is no item, so creation stops here and neither
        // updates nor adds.
        QCOMPARE(store.calls, QStringList{u"copyMatching"_s});
        QVERIFY(store.items.isEmpty());
    }

    void failingFirstSaveFailsCreation() {
        FakeSecretStore store;
        FakeSecureRandom random;
        // The lookup and the update find nothing as usual, then the add fails. The constructor
        // throws, so no vault exists with an identity that was never stored.
        store.addStatuses = {-25308};
        try {
            PairingVault vault(PairingVault::Role::receiver, store, random);
            QFAIL("creation did not throw");
        } catch (const PairingVault::VaultError &error) {
            QCOMPARE(error.status(), -25308);
        }
        QVERIFY(store.items.isEmpty());
    }

    void makeTokenIsBase64OfThirtyTwoRandomBytes() {
        FakeSecretStore store;
        FakeSecureRandom random;
        PairingVault vault(PairingVault::Role::receiver, store, random);
        // Bytes that reach both characters outside the alphanumerics: "+" and "/".
        const QByteArray bytes = QByteArray::fromHex("fbff" + QByteArray(60, 'a'));
        random.queued = {bytes};
        const QString first = vault.makeToken();
        // 32 bytes are ten groups of three and two bytes over: eleven groups of four characters
        // make 44, the last one padded with a single "=".
        QCOMPARE(first.size(), 44);
        QVERIFY(first.endsWith(u'='));
        QVERIFY(!first.endsWith(u"=="_s));
        QCOMPARE(first, QString::fromLatin1(bytes.toBase64()));
        QVERIFY(first.startsWith(u"+/"_s));
        QCOMPARE(QByteArray::fromBase64(first.toLatin1()), bytes);

        // The one queued value is used up, so this token comes from other bytes and must differ.
        const QString second = vault.makeToken();
        QCOMPARE(second.size(), 44);
        QVERIFY(second.endsWith(u'='));
        QVERIFY(second != first);
    }

    void makeTokenFailsWithTheGeneratorsStatus() {
        FakeSecretStore store;
        FakeSecureRandom random;
        PairingVault vault(PairingVault::Role::receiver, store, random);
        // Set after construction, so that only makeToken meets the failure; its status must reach
        // the error unchanged.
        random.failStatus = -25293;
        try {
            vault.makeToken();
            QFAIL("makeToken did not throw");
        } catch (const PairingVault::VaultError &error) {
            QCOMPARE(error.status(), -25293);
            QVERIFY(error.localizedDescription().contains(u"-25293"_s));
        }
    }

private:
    FakeDefaults m_defaults;
};

QTEST_APPLESS_MAIN(TestPairingVault)
#include "tst_pairing_vault.moc"
