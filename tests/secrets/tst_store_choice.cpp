// --keystore auto's choice between the Secret Service and the file, on fakes: what it keeps to,
// when it moves records, and what it never overwrites.
#include "FakeDefaults.h"
#include "FakeSecretStore.h"
#include "L10n.h"
#include "SecretStoreSelection.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const SecretStore::Query query{u"com.lanternpost.pairing.v1"_s, u"receiver"_s};

// A store made by the chooser that is one of the test's fakes underneath.
class Forwarding final : public SecretStore {
public:
    explicit Forwarding(FakeSecretStore &to)
        : to(to) {}
    std::int32_t copyMatching(const Query &q, std::optional<QByteArray> *data) override {
        return to.copyMatching(q, data);
    }
    std::int32_t update(const Query &q, const QByteArray &data) override {
        return to.update(q, data);
    }
    std::int32_t add(const Query &q, const QByteArray &data, Accessibility a) override {
        return to.add(q, data, a);
    }
    FakeSecretStore &to;
};

struct Rig {
    FakeSecretStore service;
    FakeSecretStore file;
    FakeDefaults settings;
    std::int32_t probeStatus = SecretStatus::success;
    int probes = 0;
    bool fileRemoved = false;

    StoreServices services() {
        StoreServices s;
        s.probe = [this] {
            ++probes;
            return probeStatus;
        };
        s.makeService = [this] { return std::make_unique<Forwarding>(service); };
        s.makeFile = [this](const QString &) { return std::make_unique<Forwarding>(file); };
        s.removeFromFile = [this](SecretStore &, const SecretStore::Query &q) {
            file.items.remove(FakeSecretStore::key(q));
            fileRemoved = true;
            return u"/state/quillcast/receiver"_s;
        };
        s.waitMs = 30;
        s.waitStepMs = 10;
        return s;
    }
    StoreChoice choose() { return chooseSecretStore(u"auto"_s, settings, query, services()); }
    void holds(FakeSecretStore &store, const QByteArray &data) {
        store.items.insert(FakeSecretStore::key(query),
                           {data, SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly});
    }
    QByteArray data(FakeSecretStore &store) {
        return store.items.value(FakeSecretStore::key(query)).data;
    }
};

} // namespace

class TestStoreChoice final : public QObject {
    Q_OBJECT

    FakeDefaults m_language;

private Q_SLOTS:
    void initTestCase() {
        m_language.values.insert(u"interfaceLanguage"_s, u"en"_s);
        L10n::setDefaults(&m_language);
    }
    void cleanupTestCase() { L10n::setDefaults(nullptr); }

    void firstStartsFollowWhatAnswers_data() {
        QTest::addColumn<bool>("serviceAnswers");
        QTest::newRow("Secret Service") << true;
        QTest::newRow("no Secret Service") << false;
    }
    void firstStartsFollowWhatAnswers() {
        QFETCH(bool, serviceAnswers);
        Rig r;
        r.probeStatus = serviceAnswers ? SecretStatus::success : SecretStatus::notAvailable;
        StoreChoice choice = r.choose();
        QCOMPARE(choice.kind,
                 serviceAnswers ? StoreChoice::Kind::secretService : StoreChoice::Kind::file);
        QCOMPARE(choice.notice.isEmpty(), serviceAnswers);
        // Remembered only once the records are open.
        QVERIFY(r.settings.writes.isEmpty());
        rememberStore(choice, r.settings);
        QCOMPARE(r.settings.values.value(pairingStoreSetting),
                 serviceAnswers ? u"secret-service"_s : u"file"_s);
        rememberStore(choice, r.settings);
        QCOMPARE(r.settings.writes.size(), 1);
    }

    // The records are in the Secret Service: a start without it waits, then stays with it
    // (the vault then fails and says so) instead of making a second identity in the file.
    void rememberedSecretServiceIsNeverLeft() {
        Rig r;
        r.settings.values.insert(pairingStoreSetting, u"secret-service"_s);
        r.probeStatus = SecretStatus::notAvailable;
        const StoreChoice choice = r.choose();
        QCOMPARE(choice.kind, StoreChoice::Kind::secretService);
        QVERIFY(r.probes > 1); // asked again while waiting
        QVERIFY(choice.notice.contains(u"retrying"_s));
        QVERIFY(r.file.calls.isEmpty());
    }

    void recordsMoveOnceFromTheFile() {
        Rig r;
        r.settings.values.insert(pairingStoreSetting, u"file"_s);
        r.holds(r.file, "{records}");
        StoreChoice choice = r.choose();
        QCOMPARE(choice.kind, StoreChoice::Kind::secretService);
        QCOMPARE(r.data(r.service), QByteArray("{records}"));
        QVERIFY(r.fileRemoved);
        QVERIFY(choice.notice.contains(u"moved"_s));
        rememberStore(choice, r.settings);
        QCOMPARE(r.settings.values.value(pairingStoreSetting), u"secret-service"_s);

        // The next start finds them there and moves nothing.
        Rig next;
        next.settings.values = r.settings.values;
        next.holds(next.service, "{records}");
        const StoreChoice again = next.choose();
        QCOMPARE(again.kind, StoreChoice::Kind::secretService);
        QVERIFY(again.notice.isEmpty());
        QVERIFY(!next.service.calls.contains(u"add"_s));
    }

    void aMoveThatFailsKeepsTheFile() {
        Rig r;
        r.holds(r.file, "{records}");
        r.service.addStatuses = {SecretStatus::interactionNotAllowed};
        const StoreChoice choice = r.choose();
        QCOMPARE(choice.kind, StoreChoice::Kind::file);
        QVERIFY(!r.fileRemoved);
        QCOMPARE(r.data(r.file), QByteArray("{records}"));
    }

    // Both hold records (the file from an earlier fallback): the remembered file keeps
    // serving; neither is overwritten.
    void twoSetsOfRecordsAreLeftAlone() {
        Rig r;
        r.settings.values.insert(pairingStoreSetting, u"file"_s);
        r.holds(r.file, "{from the file}");
        r.holds(r.service, "{from the service}");
        const StoreChoice choice = r.choose();
        QCOMPARE(choice.kind, StoreChoice::Kind::file);
        QCOMPARE(r.data(r.file), QByteArray("{from the file}"));
        QCOMPARE(r.data(r.service), QByteArray("{from the service}"));
        QVERIFY(!r.fileRemoved);
    }

    void explicitChoicesRememberNothing() {
        Rig r;
        StoreChoice choice =
            chooseSecretStore(u"file:/tmp/qc-nowhere"_s, r.settings, query, r.services());
        QCOMPARE(choice.kind, StoreChoice::Kind::file);
        QCOMPARE(choice.folder, u"/tmp/qc-nowhere"_s);
        rememberStore(choice, r.settings);
        QVERIFY(r.settings.writes.isEmpty());
        QCOMPARE(r.probes, 0);
    }
};

QTEST_APPLESS_MAIN(TestStoreChoice)
#include "tst_store_choice.moc"
