// --keystore auto's choice between the Secret Service and the file, on fakes: what it keeps to,
// when it moves records, and what it never overwrites.
#include "FakeDefaults.h"
#include "FakeSecretStore.h"
#include "L10n.h"
#include "PairingRecords.h"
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
    int merges = 0;
    bool mergeFails = false;
    bool sameIdentity = true;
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
        s.merge = [this](const QByteArray &inService, const QByteArray &inFile) {
            ++merges;
            MergedRecords merged;
            if (!mergeFails)
                merged.data = inService + "+" + inFile;
            merged.added = 2;
            merged.sameIdentity = sameIdentity;
            return merged;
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
        // The file is only looked at: nothing is made there.
        QVERIFY(!r.file.calls.contains(u"add"_s) && !r.file.calls.contains(u"update"_s));

        // Unless the file holds records already (a start that lost its settings made them):
        // those serve until the Secret Service is back.
        Rig held;
        held.settings.values.insert(pairingStoreSetting, u"secret-service"_s);
        held.probeStatus = SecretStatus::notAvailable;
        held.holds(held.file, "{from the file}");
        const StoreChoice fromFile = held.choose();
        QCOMPARE(fromFile.kind, StoreChoice::Kind::file);
        QVERIFY(fromFile.notice.isEmpty());
        QVERIFY(held.service.calls.isEmpty());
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

    // Both hold records (the file since a start without the Secret Service or without its
    // settings): whatever was remembered, the Secret Service wins, takes the file's records in,
    // and the file goes, so that the next start says nothing.
    void bothHoldRecords_data() {
        QTest::addColumn<QString>("remembered");
        QTest::addColumn<bool>("sameIdentity");
        QTest::newRow("settings lost") << QString() << true;
        QTest::newRow("remembered file") << u"file"_s << true;
        QTest::newRow("another identity in the file") << u"secret-service"_s << false;
    }
    void bothHoldRecords() {
        QFETCH(QString, remembered);
        QFETCH(bool, sameIdentity);
        Rig r;
        if (!remembered.isEmpty())
            r.settings.values.insert(pairingStoreSetting, remembered);
        r.sameIdentity = sameIdentity;
        r.holds(r.file, "{from the file}");
        r.holds(r.service, "{from the service}");
        const StoreChoice choice = r.choose();
        QCOMPARE(choice.kind, StoreChoice::Kind::secretService);
        QCOMPARE(r.merges, 1);
        QCOMPARE(r.data(r.service), QByteArray("{from the service}+{from the file}"));
        QVERIFY(r.fileRemoved);
        QVERIFY2(choice.notice.contains(u"merged"_s) && choice.notice.contains(u"2"_s),
                 qPrintable(choice.notice));
        QCOMPARE(choice.notice.contains(u"pair again"_s), !sameIdentity);
        rememberStore(choice, r.settings);
        QCOMPARE(r.settings.values.value(pairingStoreSetting), u"secret-service"_s);
    }

    // A merge that cannot be written loses nothing: the Secret Service serves, the file stays
    // for the next start, and the user is told.
    void aMergeThatFailsKeepsTheFile_data() {
        QTest::addColumn<bool>("unreadable");
        QTest::newRow("records that do not merge") << true;
        QTest::newRow("the update refused") << false;
    }
    void aMergeThatFailsKeepsTheFile() {
        QFETCH(bool, unreadable);
        Rig r;
        r.holds(r.file, "{from the file}");
        r.holds(r.service, "{from the service}");
        r.mergeFails = unreadable;
        if (!unreadable)
            r.service.updateStatuses = {SecretStatus::interactionNotAllowed};
        const StoreChoice choice = r.choose();
        QCOMPARE(choice.kind, StoreChoice::Kind::secretService);
        QVERIFY(!r.fileRemoved);
        QCOMPARE(r.data(r.file), QByteArray("{from the file}"));
        QCOMPARE(r.data(r.service), QByteArray("{from the service}"));
        QVERIFY(!choice.notice.isEmpty());
    }

    // The Secret Service answers but cannot say what it holds (locked): records in the file
    // serve for now; without any, the Secret Service is kept (and says it is locked).
    void aLockedServiceLeavesTheFileServing() {
        Rig r;
        r.holds(r.file, "{from the file}");
        r.service.copyStatuses = {SecretStatus::interactionNotAllowed};
        QCOMPARE(r.choose().kind, StoreChoice::Kind::file);
        Rig empty;
        empty.service.copyStatuses = {SecretStatus::interactionNotAllowed};
        QCOMPARE(empty.choose().kind, StoreChoice::Kind::secretService);
        QVERIFY(!empty.file.calls.contains(u"add"_s));
    }

    // The real merge: the Secret Service's identity and devices, then the file's that it does
    // not know, before its own (which stay the latest and the preferred one).
    void mergingRealRecords() {
        PairingRecords service = PairingRecords::makeNew();
        const RememberedDevice shared{QUuid::createUuid(), u"Phone"_s, QString(44, u'a')};
        const RememberedDevice own{QUuid::createUuid(), u"Tablet"_s, QString(44, u'b')};
        service.remember(shared);
        service.remember(own);
        PairingRecords file = PairingRecords::makeNew();
        const RememberedDevice other{QUuid::createUuid(), u"Phone 2"_s, QString(44, u'c')};
        file.remember(RememberedDevice{shared.id, u"Phone"_s, QString(44, u'z')});
        file.remember(other);

        const MergedRecords merged = mergePairingRecords(service.encode(), file.encode());
        QVERIFY(merged.data);
        QCOMPARE(merged.added, 1);
        QVERIFY(!merged.sameIdentity);
        const PairingRecords result = PairingRecords::decode(*merged.data);
        QCOMPARE(result.identity, service.identity);
        QCOMPARE(result.devices, (QList<RememberedDevice>{other, shared, own}));
        QCOMPARE(result.preferredID, service.preferredID);

        QVERIFY(mergePairingRecords(service.encode(), service.encode()).sameIdentity);
        QCOMPARE(mergePairingRecords(service.encode(), service.encode()).added, 0);
        QVERIFY(!mergePairingRecords(service.encode(), "{}").data);
        QVERIFY(!mergePairingRecords("not json", file.encode()).data);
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
