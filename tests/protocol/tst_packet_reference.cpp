/*
 * Checks Packet::decode against a second decoder of the same format, referenceDecode, which reads
 * through the Json helpers. validPacket builds well-formed inputs, mutate damages them, and
 * outcome turns a decoder's packet or exception into one comparable value, so acceptance, packet
 * contents and type of refusal must all match. The duplicate-key test makes the same comparison on
 * fixed inputs, while the error-detail test looks at Packet::decode alone. A change to the rules
 * of the format has to be made in both decoders, or the two can disagree.
 */
#include "FakeDefaults.h"
#include "Json.h"
#include "JsonError.h"
#include "L10n.h"
#include "Packet.h"
#include "RemoteKey.h"

#include <QTest>

#include <random>
#include <variant>

using namespace Qt::StringLiterals;

namespace {

// The packet reader built on a general JSON library (parse to a document, then look the keys
// up), as the reference that the one-pass reader must agree with on every input.
Packet referenceDecode(const QByteArray &bytes) {
    // The size is checked before parsing, so an oversized input is a ProtocolError even when it is
    // also malformed JSON.
    if (bytes.size() > Packet::maximumEncodedLength)
        throw Packet::ProtocolError();
    const nlohmann::json object = Json::parseObject(bytes);
    const qint64 version = Json::requiredInt64(object, "version");
    const std::optional<Packet::Kind> kind =
        Packet::kindFromRawValue(Json::requiredString(object, "kind"));
    // An unknown kind counts as a JsonError, unlike the refusals below. The comparison tells the
    // two types apart, so moving a check from one to the other changes the verdict.
    if (!kind)
        throw JsonError(u"unknown value for key \"kind\""_s);
    const QUuid id = Json::requiredUuid(object, "id");
    const QString text = Json::requiredString(object, "text");
    const bool success = Json::requiredBool(object, "success");
    // Comes after all five keys have been read, so a missing or mistyped key is reported ahead of
    // a wrong version. The length limit is in UTF-8 bytes, not QChars: "你好" counts as 6, not 2.
    if (version != Packet::currentVersion || text.toUtf8().size() > Packet::maximumTextLength)
        throw Packet::ProtocolError();
    if (*kind == Packet::Kind::key && !RemoteKey::fromRawValue(text))
        throw Packet::ProtocolError();
    if (*kind == Packet::Kind::transcript) {
        // Starts true, so an empty transcript is refused like one made of spaces.
        bool blank = true;
        // Goes by code point, so a surrogate pair is classified as one character and not as two
        // halves.
        for (const char32_t c : text.toUcs4()) {
            const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x85 ||
                               QChar::category(c) == QChar::Separator_Space ||
                               QChar::category(c) == QChar::Separator_Line ||
                               QChar::category(c) == QChar::Separator_Paragraph;
            blank = blank && space;
        }
        if (blank)
            throw Packet::ProtocolError();
    }
    return Packet{.version = version, .kind = *kind, .id = id, .text = text, .success = success};
}

// What a reader made of an input: the packet, or which kind of refusal.
enum class Refusal { json, protocol };
using Outcome = std::variant<Packet, Refusal>;

// Only the two expected exception types become a Refusal; anything else a decoder throws passes
// through and fails the test.
template <class Decode> Outcome outcome(Decode decode, const QByteArray &bytes) {
    try {
        return decode(bytes);
    } catch (const JsonError &) {
        return Refusal::json;
    } catch (const Packet::ProtocolError &) {
        return Refusal::protocol;
    }
}

// Gives the length of the text but not its content, so two different packets can have the same
// description. Equality has to be decided on the Outcome itself.
QString describe(const Outcome &o) {
    if (const auto *refusal = std::get_if<Refusal>(&o))
        return *refusal == Refusal::json ? u"JsonError"_s : u"ProtocolError"_s;
    const Packet &p = std::get<Packet>(o);
    return u"packet kind %1 text %2 chars"_s.arg(int(p.kind)).arg(p.text.size());
}

// Pieces that JSON readers are known to disagree on, spliced into valid packets.
const QList<QByteArray> fragments = {
    "\"",       "\\",         "\\u",         "\\ud83d",     "\\ude00",     "\\ud83d\\ude00",
    "\\u0000",  "\\/",        "\\x",         "\xC3",        "\xC3\xA9",    "\xE5\xAD\x97",
    "\xED\xA0\x80", "\xF0\x9F\x98\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xEF\xBB\xBF",
    "\x01",     "\x7F",       " ",           "\t",          "\r\n",        "\x0B",
    ",",        ":",          "{",           "}",           "[",           "]",
    "[]",       "{}",         "null",        "true",        "false",       "tru",
    "0",        "-0",         "01",          "1.",          ".5",          "1e",
    "1e5",      "1E+2",       "-",           "1.0",         "9223372036854775807",
    "9223372036854775808",    "-9223372036854775808",       "-9223372036854775809",
    "18446744073709551616",   "\"version\":1,", "\"kind\":\"key\",", "\"text\":\"enter\",",
    "\"id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",", "\"success\":null,",
    "\"text\":1,", "\"v\\u0065rsion\":1,", "\"extra\":[[[{}]]],",
};

// Well-formed JSON with all five keys, though not always an acceptable packet: a transcript with
// text "" is still refused by the protocol rules.
QByteArray validPacket(std::mt19937 &random) {
    static const char *kinds[] = {"authenticate", "authenticated", "transcript",
                                  "key",          "receipt",       "rejected"};
    // Entries with a doubled backslash reach the decoder as JSON escapes, the others as raw UTF-8,
    // so both spellings of non-ASCII text are covered.
    static const char *texts[] = {"hello", " word ", "enter", "", "  ", "你好", "a\\nb",
                                  "\\u00e9\\ud83d\\ude00", "\xEF\xBB\xBF" "x", "\\u3000"};
    const QByteArray kind = kinds[random() % 6];
    const QByteArray text = texts[random() % std::size(texts)];
    QList<QByteArray> members = {
        "\"version\":1", "\"kind\":\"" + kind + '"',
        "\"id\":\"" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1() +
            '"',
        "\"text\":\"" + text + '"', QByteArray("\"success\":") + (random() % 2 ? "true" : "false")};
    // The order of the keys varies, so a decoder cannot pass by relying on a fixed one.
    std::shuffle(members.begin(), members.end(), random);
    return '{' + members.join(',') + '}';
}

QByteArray mutate(QByteArray bytes, std::mt19937 &random) {
    const int steps = 1 + int(random() % 3);
    for (int i = 0; i < steps; ++i) {
        // The + 1 lets the position be the end of the data, where an insertion appends, and keeps
        // the divisor above zero if earlier steps removed everything. The other cases test for
        // that position and then do nothing.
        const qsizetype at = qsizetype(random() % std::uint32_t(bytes.size() + 1));
        switch (random() % 4) {
        case 0:
            bytes.insert(at, fragments[qsizetype(random() % std::uint32_t(fragments.size()))]);
            break;
        case 1:
            if (at < bytes.size())
                bytes.remove(at, 1 + qsizetype(random() % 4));
            break;
        case 2:
            if (at < bytes.size())
                bytes[at] = char(random() % 256);
            break;
        default:
            if (at < bytes.size())
                bytes.replace(at, 1, fragments[qsizetype(random() % std::uint32_t(fragments.size()))]);
            break;
        }
    }
    return bytes;
}

} // namespace

class TestPacketReference final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest runs init before, and cleanup after, each test function and each of its data rows.
    void init() { L10n::setDefaults(&m_defaults); }
    void cleanup() { L10n::setDefaults(nullptr); }

    // Valid packets, each changed a little in many ways: the same verdict as the reference on
    // every one of them.
    void agreesWithTheReferenceOnMutatedPackets() {
        // The fixed seed repeats the same choices on each run with the same library, but the ids
        // come from createUuid and differ. A failure is therefore reproduced from the printed
        // input, not from the seed.
        std::mt19937 random(20261218);
        int accepted = 0;
        for (int i = 0; i < 40000; ++i) {
            const QByteArray input =
                i % 10 == 0 ? validPacket(random) : mutate(validPacket(random), random);
            const Outcome ours = outcome(&Packet::decode, input);
            const Outcome reference = outcome(&referenceDecode, input);
            // Percent-encoding keeps control and invalid bytes readable. The three strings go into
            // a single arg call because chained calls would take a sequence such as %20 in the
            // input for a place marker.
            if (ours != reference)
                QFAIL(qPrintable(u"%1 instead of %2 for %3"_s.arg(describe(ours),
                                                                 describe(reference),
                                                                 QString::fromLatin1(
                                                                     input.toPercentEncoding()))));
            accepted += std::holds_alternative<Packet>(ours);
        }
        // Guards against a run in which both decoders agree merely by refusing nearly everything.
        // Every tenth input, 4000 in all, goes in unmutated.
        QVERIFY(accepted > 3000); // plenty of accepted packets among them
    }

    // Duplicate keys: the last one counts, whatever the earlier ones held.
    void theLastOfDuplicateKeysCounts_data() {
        QTest::addColumn<QByteArray>("json");
        const QByteArray rest =
            ",\"kind\":\"transcript\",\"id\":\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\","
            "\"success\":false}";
        QTest::newRow("text twice") << "{\"version\":1,\"text\":\"first\",\"text\":\"second\"" + rest;
        QTest::newRow("mistyped first") << "{\"version\":\"1\",\"version\":1,\"text\":\"a\"" + rest;
        QTest::newRow("mistyped last") << "{\"version\":1,\"version\":\"1\",\"text\":\"a\"" + rest;
        QTest::newRow("null last") << "{\"version\":1,\"text\":\"a\",\"text\":null" + rest;
        QTest::newRow("escaped duplicate") << "{\"version\":1,\"text\":\"a\",\"t\\u0065xt\":\"b\"" + rest;
    }
    void theLastOfDuplicateKeysCounts() {
        QFETCH(QByteArray, json);
        const Outcome ours = outcome(&Packet::decode, json);
        QCOMPARE(describe(ours), describe(outcome(&referenceDecode, json)));
        // Needed besides the line above: if one decoder kept "a" and the other "b", both
        // descriptions would say 1 chars.
        QVERIFY(ours == outcome(&referenceDecode, json));
    }

    // A refusal names where or which key, never a value (values can be secrets).
    void errorDetailsCarryNoValue_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("malformed in the text")
            << "{\"text\":\"secret\x01\",\"version\":1}"_ba;
        QTest::newRow("mistyped") << "{\"version\":\"secret\"}"_ba;
        QTest::newRow("bad id")
            << "{\"version\":1,\"kind\":\"key\",\"id\":\"secret\",\"text\":\"\",\"success\":true}"_ba;
        QTest::newRow("unknown kind")
            << "{\"version\":1,\"kind\":\"secret\",\"id\":\"x\",\"text\":\"\",\"success\":true}"_ba;
    }
    void errorDetailsCarryNoValue() {
        QFETCH(QByteArray, json);
        try {
            Packet::decode(json);
            QFAIL("decoded");
        } catch (const JsonError &e) {
            // The detail must not hold the value, yet must still help: it has to mention a byte
            // position or contain a quotation mark, as around a key.
            QVERIFY2(!e.detail().contains(u"secret"_s), qPrintable(e.detail()));
            QVERIFY(e.detail().contains(u"byte"_s) || e.detail().contains(u'"'));
        }
    }

private:
    // init hands out its address, so it is a member that outlives each test function.
    FakeDefaults m_defaults;
};

QTEST_APPLESS_MAIN(TestPacketReference)
#include "tst_packet_reference.moc"
