/*
 * Tests the JSON form of the three pairing records and the rules for changing and querying the
 * list of devices. Most tests start from threeDevices, a list built through remember and so
 * already in the state that remember leaves: newest device last and preferred. Encoding is
 * compared with exact bytes or inspected through a separate parse, and decoding is tried on
 * hand-written text, so that matching faults in encode and decode cannot cancel out. Failed reads
 * must end in a JsonError, and for a welcome its detail must not carry the token.
 */
#include "JsonError.h"
#include "PairingRecords.h"
#include "Uuid.h"

#include <QTest>

#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;

namespace {

// parse gives an optional that is dereferenced unchecked, so these literals have to be valid
// UUIDs.
const QUuid receiver = *Uuid::parse(u"11111111-2222-4333-8444-555555555555");
const QUuid phoneA = *Uuid::parse(u"AAAAAAAA-0000-4000-8000-000000000001");
const QUuid phoneB = *Uuid::parse(u"BBBBBBBB-0000-4000-8000-000000000002");
const QUuid phoneC = *Uuid::parse(u"CCCCCCCC-0000-4000-8000-000000000003");
// Has letters of both cases on purpose of the accepts test, where the lower-cased copy must count
// as a different token.
const QString tokenA = u"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA="_s;

// Devices made without a token all share "t". Several rows rely on that, among them the device
// read from JSON in recordsRead.
RememberedDevice device(const QUuid &id, const QString &name, const QString &token = u"t"_s) {
    return RememberedDevice{.id = id, .name = name, .token = token};
}

// Each remember call makes its device the preferred one, so the result is A, B, C in that order
// with C preferred, although preferredID starts empty.
PairingRecords threeDevices() {
    PairingRecords records{.identity = receiver, .devices = {}, .preferredID = std::nullopt};
    records.remember(device(phoneA, u"A"_s, tokenA));
    records.remember(device(phoneB, u"B"_s));
    records.remember(device(phoneC, u"C"_s));
    return records;
}

// Lets a test look at single keys of the encoded text without going through the decoders under
// test.
nlohmann::json parse(const QByteArray &json) {
    return nlohmann::json::parse(json.cbegin(), json.cend());
}

// Stands for one of the three decoders in a data table, so a single test function can cover them
// all.
enum class Record { records, hello, welcome };

// Drops the decoded value: the callers only want to know whether reading throws.
void decode(Record record, const QByteArray &json) {
    switch (record) {
    case Record::records:
        PairingRecords::decode(json);
        break;
    case Record::hello:
        PairingHello::decode(json);
        break;
    case Record::welcome:
        PairingWelcome::decode(json);
        break;
    }
}

} // namespace

// These types are used as columns of data tables, which need them known to the meta-type system.
// The macro specialises a Qt template, so it has to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Record)
Q_DECLARE_METATYPE(PairingRecords)
Q_DECLARE_METATYPE(PairingHello)
Q_DECLARE_METATYPE(std::optional<QUuid>)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestPairingRecords final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newRecords() {
        const PairingRecords records = PairingRecords::makeNew();
        QCOMPARE(records.identity.version(), QUuid::Random);
        QVERIFY(records.devices.isEmpty());
        QCOMPARE(records.preferredID, std::nullopt);
        // Two calls must give different identities; a constant of the right UUID version would
        // pass the check above.
        QVERIFY(PairingRecords::makeNew().identity != records.identity);

        const QByteArray json = records.encode();
        // The exact bytes also fix the order of the keys and show that an absent preference leaves
        // no key behind.
        QCOMPARE(json,
                 "{\"identity\":\"" + Uuid::text(records.identity).toUtf8() + "\",\"devices\":[]}");
        QCOMPARE(PairingRecords::decode(json), records);
    }

    void recordsRoundTrip_data() {
        QTest::addColumn<PairingRecords>("records");
        QTest::newRow("three devices") << threeDevices();
        PairingRecords unicode{.identity = receiver, .devices = {}, .preferredID = std::nullopt};
        // Assigned directly because remember would also set preferredID, and this row needs a
        // device without a preference.
        unicode.devices = {device(phoneA, u"小明的 iPhone \"2\" 😀"_s, tokenA)};
        QTest::newRow("device without preference") << unicode;
        // The preferred id names no stored device, and the record must still come back unchanged:
        // reading does not repair or refuse it.
        QTest::newRow("preference without devices")
            << PairingRecords{.identity = receiver, .devices = {}, .preferredID = phoneB};
    }
    void recordsRoundTrip() {
        QFETCH(PairingRecords, records);
        const QByteArray json = records.encode();
        // Searches the whole text, names included, so the names in the rows must not contain a
        // colon or comma followed by a space. The same goes for the word null in the next check.
        QVERIFY(!json.contains('\n') && !json.contains(": ") && !json.contains(", "));
        QVERIFY(!json.contains("null"));
        QCOMPARE(json.contains("\"preferredID\""), records.preferredID.has_value());
        QCOMPARE(PairingRecords::decode(json), records);
    }

    void recordsWriteUpperCaseIdsAndThreeKeysPerDevice() {
        // Being const, the object cannot gain a key through [], so each key looked up below has to
        // exist already.
        const nlohmann::json object = parse(threeDevices().encode());
        QCOMPARE(object.size(), 3u);
        QCOMPARE(object["identity"].get<std::string>(), "11111111-2222-4333-8444-555555555555");
        QCOMPARE(object["preferredID"].get<std::string>(), "CCCCCCCC-0000-4000-8000-000000000003");
        // Index 0 is phone A because devices are written in list order and A was remembered first.
        const nlohmann::json &first = object["devices"][0];
        QCOMPARE(first.size(), 3u);
        QCOMPARE(first["id"].get<std::string>(), "AAAAAAAA-0000-4000-8000-000000000001");
        QCOMPARE(first["name"].get<std::string>(), "A");
        QCOMPARE(first["token"].get<std::string>(), tokenA.toStdString());
    }

    void recordsRead_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<std::optional<QUuid>>("preferred");
        QTest::addColumn<int>("deviceCount");
        const QByteArray head = "{\"identity\":\"11111111-2222-4333-8444-555555555555\",";
        // A null preferredID reads the same as a missing one, although encode never writes null in
        // these tests.
        QTest::newRow("preferredID null")
            << head + "\"devices\":[],\"preferredID\":null}" << std::optional<QUuid>() << 0;
        // Lower-case ids must equal the upper-case constants, and unknown keys are skipped both in
        // a device and at the top level, even with nested values.
        QTest::newRow("lower-case ids, extra keys")
            << head +
                   "\"devices\":[{\"id\":\"aaaaaaaa-0000-4000-8000-000000000001\",\"name\":\"A\","
                   "\"token\":\"t\",\"lastSeen\":3}],\"preferredID\":\"aaaaaaaa-0000-4000-8000-"
                   "000000000001\","
                   "\"future\":{\"x\":[1]}}"
            << std::optional<QUuid>(phoneA) << 1;
        QTest::newRow("other order, whitespace")
            << " { \"preferredID\" : \"BBBBBBBB-0000-4000-8000-000000000002\" ,\n \"devices\" : [ "
               "] , "
               "\"identity\" : \"11111111-2222-4333-8444-555555555555\" } "_ba
            << std::optional<QUuid>(phoneB) << 0;
    }
    void recordsRead() {
        QFETCH(QByteArray, json);
        QFETCH(std::optional<QUuid>, preferred);
        QFETCH(int, deviceCount);
        const PairingRecords records = PairingRecords::decode(json);
        QCOMPARE(records.identity, receiver);
        QCOMPARE(records.preferredID, preferred);
        QCOMPARE(records.devices.size(), deviceCount);
        // The list may be empty, and first() needs an element. The one row with a device describes
        // phone A with the token "t", which is what device() fills in by default.
        if (deviceCount)
            QCOMPARE(records.devices.first(), device(phoneA, u"A"_s));
    }

    void helloRoundTrip_data() {
        QTest::addColumn<PairingHello>("hello");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray identity = "\"identity\":\"AAAAAAAA-0000-4000-8000-000000000001\"";
        // The code is text, so its leading zero survives; as a number it would be 427.
        QTest::newRow("code") << PairingHello{phoneA, u"0427"_s, std::nullopt}
                              << "{" + identity + ",\"code\":\"0427\"}";
        QTest::newRow("token") << PairingHello{phoneA, std::nullopt, tokenA}
                               << "{" + identity + ",\"token\":\"" + tokenA.toUtf8() + "\"}";
        QTest::newRow("neither") << PairingHello{phoneA, std::nullopt, std::nullopt}
                                 << "{" + identity + "}";
        // An optional holding a null QString still has a value, so both keys are written as ""
        // instead of being left out. The comparison after decoding works because QString treats
        // null and empty as equal.
        QTest::newRow("empty code and token") << PairingHello{phoneA, QString(), QString()}
                                              << "{" + identity + ",\"code\":\"\",\"token\":\"\"}";
    }
    void helloRoundTrip() {
        QFETCH(PairingHello, hello);
        QFETCH(QByteArray, expected);
        // Both directions are checked against the same fixed text rather than against each other.
        QCOMPARE(hello.encode(), expected);
        QCOMPARE(PairingHello::decode(expected), hello);
    }

    void helloNullReadsAsAbsent() {
        // Covers three things at once: null for both optional keys, an unknown key, and a
        // lower-case identity.
        const PairingHello hello =
            PairingHello::decode("{\"code\":null,\"identity\":\"aaaaaaaa-0000-4000-8000-"
                                 "000000000001\",\"token\":null,\"v\":2}");
        QCOMPARE(hello, (PairingHello{phoneA, std::nullopt, std::nullopt}));
    }

    void welcomeRoundTrip() {
        const PairingWelcome welcome{receiver, tokenA};
        const QByteArray json = welcome.encode();
        QCOMPARE(json, "{\"identity\":\"11111111-2222-4333-8444-555555555555\",\"token\":\"" +
                           tokenA.toUtf8() + "\"}");
        QCOMPARE(PairingWelcome::decode(json), welcome);
    }

    // A fault anywhere fails the whole record; there are no defaults on reading.
    void readFailures_data() {
        QTest::addColumn<Record>("record");
        QTest::addColumn<QByteArray>("json");
        // Correct pieces shared by the rows, so that the fault named by a row is the only one in
        // its input.
        const QByteArray id = "\"identity\":\"11111111-2222-4333-8444-555555555555\"";
        const QByteArray dev =
            "{\"id\":\"AAAAAAAA-0000-4000-8000-000000000001\",\"name\":\"A\",\"token\":\"t\"}";
        QTest::newRow("records: malformed") << Record::records << "{" + id + ",\"devices\":[}";
        // The byte FF cannot occur in UTF-8. It sits under an unknown key to show that skipping a
        // key does not exempt its value from the encoding check.
        QTest::newRow("records: invalid UTF-8")
            << Record::records << "{" + id + ",\"devices\":[],\"x\":\"\xFF\"}";
        QTest::newRow("records: an array") << Record::records << "[]"_ba;
        QTest::newRow("records: no devices") << Record::records << "{" + id + "}";
        // Unlike preferredID, devices is required, so null is not taken for an empty list.
        QTest::newRow("records: devices null")
            << Record::records << "{" + id + ",\"devices\":null}";
        QTest::newRow("records: devices an object")
            << Record::records << "{" + id + ",\"devices\":{}}";
        QTest::newRow("records: no identity") << Record::records << "{\"devices\":[]}"_ba;
        // QUuid itself can read the braced form, but the records accept only the bare one.
        QTest::newRow("records: identity in braces")
            << Record::records
            << "{\"identity\":\"{11111111-2222-4333-8444-555555555555}\",\"devices\":[]}"_ba;
        QTest::newRow("records: preferredID not a UUID")
            << Record::records << "{" + id + ",\"devices\":[],\"preferredID\":\"phone\"}";
        QTest::newRow("records: preferredID a number")
            << Record::records << "{" + id + ",\"devices\":[],\"preferredID\":1}";
        // The first entry is valid, so this fails only if later entries are checked too and the
        // good one is not returned alone.
        QTest::newRow("records: device not an object")
            << Record::records << "{" + id + ",\"devices\":[" + dev + ",1]}";
        QTest::newRow("records: device without token")
            << Record::records
            << "{" + id +
                   ",\"devices\":[{\"id\":\"AAAAAAAA-0000-4000-8000-000000000001\",\"name\":\"A\"}]"
                   "}";
        QTest::newRow("records: device name null")
            << Record::records
            << "{" + id +
                   ",\"devices\":[{\"id\":\"AAAAAAAA-0000-4000-8000-000000000001\",\"name\":null,"
                   "\"token\":\"t\"}]}";
        QTest::newRow("records: device id invalid")
            << Record::records
            << "{" + id + ",\"devices\":[{\"id\":\"A\",\"name\":\"A\",\"token\":\"t\"}]}";
        QTest::newRow("hello: no identity") << Record::hello << "{\"code\":\"0427\"}"_ba;
        QTest::newRow("hello: identity null") << Record::hello << "{\"identity\":null}"_ba;
        QTest::newRow("hello: code a number") << Record::hello << "{" + id + ",\"code\":427}";
        QTest::newRow("hello: token a boolean") << Record::hello << "{" + id + ",\"token\":true}";
        QTest::newRow("welcome: no token") << Record::welcome << "{" + id + "}";
        QTest::newRow("welcome: token null") << Record::welcome << "{" + id + ",\"token\":null}";
        // Empty input is not a JSON document, so it fails like malformed text and does not give an
        // empty record.
        QTest::newRow("welcome: empty text") << Record::welcome << QByteArray();
    }
    void readFailures() {
        QFETCH(Record, record);
        QFETCH(QByteArray, json);
        // Passes only for a JsonError; no exception, or one of an unrelated type, fails the row.
        QVERIFY_THROWS_EXCEPTION(JsonError, decode(record, json));
    }

    // Details are for debugging; a token must not end up in them, wherever the text breaks.
    void readFailureDetailsCarryNoValues_data() {
        QTest::addColumn<QByteArray>("json");
        // The rows break at different stages: the text ends inside the string, the string holds an
        // escape JSON does not know, and well-formed text has an identity that is no UUID.
        QTest::newRow("cut inside the token")
            << "{\"identity\":\"11111111-2222-4333-8444-555555555555\",\"token\":\"SECRET"_ba;
        QTest::newRow("bad escape in the token")
            << "{\"identity\":\"11111111-2222-4333-8444-555555555555\",\"token\":\"SECRET\\q\"}"_ba;
        QTest::newRow("token as identity") << "{\"identity\":\"SECRET\",\"token\":\"SECRET\"}"_ba;
    }
    void readFailureDetailsCarryNoValues() {
        QFETCH(QByteArray, json);
        try {
            PairingWelcome::decode(json);
            QFAIL("decoded");
        } catch (const JsonError &e) {
            QVERIFY2(!e.detail().contains(u"SECRET"_s), qPrintable(e.detail()));
        }
    }

    void rememberReplacesAndMovesToEnd() {
        PairingRecords records = threeDevices();
        // A moves from the front to the end, giving B, C, A, with the new name and token in place
        // of the old. The id decides what counts as the same device.
        records.remember(device(phoneA, u"A2"_s, u"new"_s));
        QCOMPARE(records.devices,
                 (QList<RememberedDevice>{device(phoneB, u"B"_s), device(phoneC, u"C"_s),
                                          device(phoneA, u"A2"_s, u"new"_s)}));
        QCOMPARE(records.preferredID, std::optional<QUuid>(phoneA));

        // Remembering an unchanged device still moves it: the order becomes C, A, B and B is
        // preferred, with no fourth entry.
        records.remember(device(phoneB, u"B"_s));
        QCOMPARE(records.devices.size(), 3);
        QCOMPARE(records.devices.last().id, phoneB);
        QCOMPARE(records.preferredID, std::optional<QUuid>(phoneB));
    }

    void forget_data() {
        QTest::addColumn<PairingRecords>("records");
        QTest::addColumn<QUuid>("forgotten");
        QTest::addColumn<int>("remaining");
        QTest::addColumn<std::optional<QUuid>>("preferred");
        PairingRecords preferA = threeDevices();
        // threeDevices prefers C, so the preference is moved to A first. Forgetting A then leaves
        // B and C, and C, the last one, takes over.
        preferA.preferredID = phoneA;
        QTest::newRow("preferred, two left: last becomes preferred")
            << preferA << phoneA << 2 << std::optional<QUuid>(phoneC);
        QTest::newRow("not preferred: preference kept")
            << threeDevices() << phoneB << 2 << std::optional<QUuid>(phoneC);
        // Forgetting a device must not create a preference where there was none, even with two
        // devices left.
        PairingRecords noPreference = threeDevices();
        noPreference.preferredID.reset();
        QTest::newRow("no preference stays none")
            << noPreference << phoneC << 2 << std::optional<QUuid>();
        PairingRecords only{.identity = receiver, .devices = {}, .preferredID = std::nullopt};
        only.remember(device(phoneA, u"A"_s));
        QTest::newRow("only device: preference gone")
            << only << phoneA << 0 << std::optional<QUuid>();
        // The receiver's own id serves as the unknown one, since it is never in the list of
        // devices.
        QTest::newRow("unknown id: nothing changes")
            << threeDevices() << receiver << 3 << std::optional<QUuid>(phoneC);
    }
    void forget() {
        QFETCH(PairingRecords, records);
        QFETCH(QUuid, forgotten);
        QFETCH(int, remaining);
        QFETCH(std::optional<QUuid>, preferred);
        // Worked out before forget changes the records. Comparing with it shows that the right
        // device went and the others kept their order, which the count alone would not.
        QList<RememberedDevice> expected = records.devices;
        expected.removeIf([&](const RememberedDevice &d) { return d.id == forgotten; });
        records.forget(forgotten);
        QCOMPARE(records.devices.size(), remaining);
        QCOMPARE(records.devices, expected);
        QCOMPARE(records.preferredID, preferred);
        QCOMPARE(records.identity, receiver);
    }

    void accepts_data() {
        QTest::addColumn<QUuid>("identity");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right identity and token")
            << phoneA << std::optional<QString>(tokenA) << true;
        // Tokens must match exactly: case is not folded here, and the next row shows that a
        // trailing space is not trimmed.
        QTest::newRow("token differs in case")
            << phoneA << std::optional<QString>(tokenA.toLower()) << false;
        QTest::newRow("token with trailing space")
            << phoneA << std::optional<QString>(tokenA + u' ') << false;
        // The token "t" belongs to B, so it must not be enough that some stored device has the
        // token offered.
        QTest::newRow("another device's token")
            << phoneA << std::optional<QString>(u"t"_s) << false;
        QTest::newRow("unknown identity") << receiver << std::optional<QString>(tokenA) << false;
        // An empty token is refused even though it equals the stored one, so a device stored
        // without a token cannot be matched by sending nothing.
        QTest::newRow("empty token, device with empty token")
            << phoneC << std::optional<QString>(u""_s) << false;
        QTest::newRow("no token") << phoneC << std::optional<QString>() << false;
    }
    void accepts() {
        QFETCH(QUuid, identity);
        QFETCH(std::optional<QString>, token);
        QFETCH(bool, accepted);
        PairingRecords records = threeDevices();
        // Replaces C's token "t" with an empty one; the last two rows depend on this.
        records.remember(device(phoneC, u"C"_s, QString()));
        QCOMPARE(records.accepts(identity, token), accepted);
    }

    // A page's record: stored with its kind, read back as a page, never taken for a phone's
    // token; records written before pages existed read as phones.
    void pageRecords() {
        PairingRecords records = threeDevices();
        // Reuses phone C's id, so the page replaces that entry, and phone A's token, so that the
        // two accepts checks below differ in the device and not in the token.
        RememberedDevice page = device(phoneC, u"Safari · iPhone"_s, tokenA);
        page.kind = RememberedDevice::Kind::page;
        records.remember(page);
        const QByteArray json = records.encode();
        QVERIFY(json.contains(R"("kind":"page")"));
        // Three devices but one "kind" key: phones are written without it, which keeps their form
        // at three keys.
        QCOMPARE(json.count("\"kind\""), 1);
        const PairingRecords read = PairingRecords::decode(json);
        QCOMPARE(read, records);
        QCOMPARE(read.devices.last().kind, RememberedDevice::Kind::page);
        // The id and token both match the stored page, so it is the kind that makes accepts say
        // no.
        QVERIFY(!read.accepts(phoneC, tokenA));
        QVERIFY(read.accepts(phoneA, tokenA));

        const QByteArray old =
            R"({"identity":"11111111-2222-4333-8444-555555555555","devices":[)"
            R"({"id":"AAAAAAAA-0000-4000-8000-000000000001","name":"A","token":"t"}]})"_ba;
        QCOMPARE(PairingRecords::decode(old).devices.first().kind, RememberedDevice::Kind::phone);
        QByteArray future = old;
        // A missing kind means phone, but an unknown one is an error and must not fall back to
        // phone.
        future.replace(R"("token":"t")", R"("token":"t","kind":"watch")");
        QVERIFY_THROWS_EXCEPTION(JsonError, PairingRecords::decode(future));
    }
};

QTEST_APPLESS_MAIN(TestPairingRecords)
#include "tst_pairingrecords.moc"
