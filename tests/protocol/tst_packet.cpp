/*
 * Pins down the JSON packet format and the helpers it rests on: packet encoding and decoding,
 * remote key names, UUID text, JSON quoting and localized error texts. Many decode rows take one
 * valid object, change a single thing and expect a packet, a JsonError or a ProtocolError.
 * JsonError stands for input that cannot be read into the five fields, ProtocolError for a packet
 * that is too large or whose readable values break the rules. The interface language comes from a
 * defaults object that init() installs and cleanup() removes around each test.
 */
#include "FakeDefaults.h"
#include "Json.h"
#include "JsonError.h"
#include "L10n.h"
#include "Packet.h"
#include "RemoteKey.h"
#include "Uuid.h"

#include <QTest>

#include <limits>

#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;
using Kind = Packet::Kind;

namespace {

// Upper case with hyphens is the form Uuid::text() writes, so this string can be compared with
// encoded output directly.
const QString idText = u"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"_s;

// The defaults make a transcript that decode() accepts. nlohmann::json sorts object keys, so a
// dump starts with id and ends with version, unlike encode(), which writes version first.
nlohmann::json validObject(const char *kind = "transcript", const std::string &text = "hello") {
    return {{"version", 1},
            {"kind", kind},
            {"id", idText.toStdString()},
            {"text", text},
            {"success", false}};
}

QByteArray dump(const nlohmann::json &object) {
    // Without arguments, dump() writes no spaces or line breaks, which the tests rely on when they
    // replace "version":1 in the result. It throws on invalid UTF-8, so broken bytes have to be
    // put in afterwards.
    const std::string s = object.dump();
    return QByteArray(s.data(), qsizetype(s.size()));
}

QByteArray with(const char *key, const nlohmann::json &value) {
    nlohmann::json object = validObject();
    // Replaces the value of an existing key or adds a new one, as the "extra" row does.
    object[key] = value;
    return dump(object);
}

QByteArray without(const char *key) {
    nlohmann::json object = validObject();
    object.erase(key);
    return dump(object);
}

QByteArray transcript(const std::string &text) {
    return dump(validObject("transcript", text));
}

// A valid packet padded with spaces to exactly `size` bytes.
QByteArray paddedPacket(qsizetype size) {
    QByteArray json = transcript("hello");
    // Spaces after the closing brace are JSON whitespace, so the packet stays valid and only its
    // size changes. The requested size must not be below that of the unpadded packet.
    json.append(QByteArray(size - json.size(), ' '));
    return json;
}

} // namespace

class TestPacket final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and data row, and cleanup() after it, so a
    // language set by one test does not reach the next.
    void init() { L10n::setDefaults(&m_defaults); }
    void cleanup() {
        L10n::setDefaults(nullptr);
        m_defaults.values.clear();
    }

    void kindRawValues() {
        const QStringList expected{u"authenticate"_s, u"authenticated"_s, u"transcript"_s,
                                   u"key"_s,          u"receipt"_s,       u"rejected"_s};
        // The position in the list is the number of the enumerator, so this also fixes the order
        // of Kind: transcript is 2 and rejected is 5.
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(Packet::rawValue(Kind(i)), expected[i]);
            QCOMPARE(Packet::kindFromRawValue(expected[i]), std::optional<Kind>(Kind(i)));
        }
        // Matching is exact: a capital letter or a trailing space gives no value.
        QCOMPARE(Packet::kindFromRawValue(u"Transcript"), std::nullopt);
        QCOMPARE(Packet::kindFromRawValue(u"key "), std::nullopt);
    }

    void newPacketHasVersionOneAndFreshId() {
        const Packet a;
        const Packet b;
        QCOMPARE(a.version, 1);
        QVERIFY(!a.id.isNull());
        QVERIFY(a.id != b.id);
    }

    void encodeWritesCompactObjectWithFiveKeys() {
        const QUuid id = *Uuid::parse(idText);
        const Packet packet{.version = 1,
                            .kind = Kind::receipt,
                            .id = id,
                            .text = u"a b\n\"c\""_s,
                            .success = true};
        const QByteArray json = packet.encode();
        // The text itself contains a line feed, so this checks the escaping as well as the compact
        // layout. It contains neither of the two sequences looked for next, so those can only come
        // from the layout.
        QVERIFY(!json.contains('\n'));
        QVERIFY(!json.contains(": "));
        QVERIFY(!json.contains(", "));
        const nlohmann::json object = nlohmann::json::parse(json.cbegin(), json.cend());
        QCOMPARE(object.size(), 5u);
        QVERIFY(object["version"].is_number_integer());
        QCOMPARE(object["version"].get<int>(), 1);
        QCOMPARE(object["kind"].get<std::string>(), "receipt");
        QCOMPARE(object["id"].get<std::string>(), idText.toStdString());
        QCOMPARE(object["text"].get<std::string>(), "a b\n\"c\"");
        QCOMPARE(object["success"].get<bool>(), true);
        // Parsing hides the order of the keys, so the exact bytes are compared too: version, kind,
        // id, text, success.
        QCOMPARE(json, "{\"version\":1,\"kind\":\"receipt\",\"id\":\"" + idText.toLatin1() +
                           "\",\"text\":\"a b\\n\\\"c\\\"\",\"success\":true}");
    }

    void roundTrip_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("success");
        QTest::newRow("transcript, Chinese and emoji")
            << int(Kind::transcript) << u"你好，世界 😀\t\"/\\"_s << false;
        // The _s literal carries its length, so the NUL does not end the string and five
        // characters are encoded.
        QTest::newRow("transcript with NUL and controls")
            << int(Kind::transcript) << u"a\0b\u0001\u001F"_s << false;
        QTest::newRow("transcript starting with a byte order mark")
            << int(Kind::transcript) << u"\uFEFFhi"_s << false;
        QTest::newRow("key") << int(Kind::key) << u"delete"_s << false;
        QTest::newRow("receipt, empty") << int(Kind::receipt) << QString() << true;
        QTest::newRow("rejected") << int(Kind::rejected) << u"配对码不正确"_s << false;
        QTest::newRow("authenticate with JSON text")
            << int(Kind::authenticate) << u"{\"identity\":\"x\"}"_s << false;
        QTest::newRow("authenticated") << int(Kind::authenticated) << u"{}"_s << true;
    }
    void roundTrip() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(bool, success);
        // Version and id are left to their defaults, 1 and a fresh id, and the comparison below
        // covers them as well.
        const Packet packet{.kind = Kind(kind), .text = text, .success = success};
        QCOMPARE(Packet::decode(packet.encode()), packet);
        // Room for a frame header in front changes nothing behind it.
        QCOMPARE(packet.encode(4).sliced(4), packet.encode());
    }

    // Only version 1 is read back, but any version is written as its number.
    void encodeWritesAnyVersion_data() {
        QTest::addColumn<qint64>("version");
        QTest::newRow("0") << qint64(0);
        QTest::newRow("2") << qint64(2);
        QTest::newRow("-1") << qint64(-1);
        QTest::newRow("largest") << std::numeric_limits<qint64>::max();
        // This value has no positive counterpart in qint64, so a writer that negated it before
        // printing the digits would overflow.
        QTest::newRow("smallest") << std::numeric_limits<qint64>::min();
    }
    void encodeWritesAnyVersion() {
        QFETCH(qint64, version);
        const Packet packet{.version = version, .kind = Kind::authenticated, .text = u"x"_s};
        const QByteArray json = packet.encode(4);
        // Skips the four bytes that encode(4) leaves in front, which are not part of the JSON.
        const nlohmann::json object = nlohmann::json::parse(json.cbegin() + 4, json.cend());
        QCOMPARE(object["version"].get<qint64>(), version);
        QCOMPARE(object["kind"].get<std::string>(), "authenticated");
    }

    void decodeAccepts_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("success");
        // The id is compared as a QUuid, so the case of its letters in the JSON makes no
        // difference.
        QTest::newRow("lower-case id") << with("id", idText.toLower().toStdString())
                                       << int(Kind::transcript) << u"hello"_s << false;
        QTest::newRow("extra key ignored") << with("extra", {{"nested", {1, 2, nullptr}}})
                                           << int(Kind::transcript) << u"hello"_s << false;
        // Written by hand because dump() would sort the keys and leave out the spacing. The
        // escapes decode to 你, a slash and, from the surrogate pair d83d de00, 😀.
        QTest::newRow("other order, spacing, escapes")
            << ("\r\n { \"success\" : true , \"text\":\"\\u4f60\\/\\ud83d\\ude00\", \"id\":\"" +
                idText.toUtf8() + "\",\"kind\":\"transcript\",\"version\":1 } \n")
            << int(Kind::transcript) << u"你/😀"_s << true;
        QTest::newRow("word with spaces keeps them")
            << transcript(" word \n") << int(Kind::transcript) << u" word \n"_s << false;
        QTest::newRow("zero-width space is no whitespace")
            << transcript("\u200B") << int(Kind::transcript) << u"\u200B"_s << false;
        // A UTF-8 converter may swallow a leading U+FEFF as a signature. Here it is content, and
        // on its own it is enough for a transcript.
        QTest::newRow("byte order mark is kept and is no whitespace")
            << transcript("\uFEFF") << int(Kind::transcript) << u"\uFEFF"_s << false;
        QTest::newRow("byte order mark before a word is kept")
            << transcript("\uFEFFhi") << int(Kind::transcript) << u"\uFEFFhi"_s << false;
        // The explicit length of 1 is needed because a literal holding just a NUL would convert to
        // an empty string, which a transcript may not have.
        QTest::newRow("NUL is no whitespace")
            << transcript(std::string(1, '\0')) << int(Kind::transcript) << QString(QChar(0))
            << false;
        // sliced(1) drops the opening brace of the inner packet, so that its keys continue this
        // object. The 80000 brackets keep the packet under 96000 bytes, so what is tested is
        // depth: a parser that recursed once per level could exhaust the stack.
        QTest::newRow("deeply nested extra key")
            << "{\"extra\":" + QByteArray(40000, '[') + QByteArray(40000, ']') + "," +
                   transcript("hello").sliced(1)
            << int(Kind::transcript) << u"hello"_s << false;
        QTest::newRow("key enter")
            << dump(validObject("key", "enter")) << int(Kind::key) << u"enter"_s << false;
        QTest::newRow("key right")
            << dump(validObject("key", "right")) << int(Kind::key) << u"right"_s << false;
        // Receipt, rejected, authenticated and authenticate may have empty text; transcript and
        // key may not, as decodeProtocolErrors shows.
        QTest::newRow("empty receipt")
            << dump(validObject("receipt", "")) << int(Kind::receipt) << QString() << false;
        QTest::newRow("empty rejected")
            << dump(validObject("rejected", "")) << int(Kind::rejected) << QString() << false;
        QTest::newRow("empty authenticated") << dump(validObject("authenticated", ""))
                                             << int(Kind::authenticated) << QString() << false;
        QTest::newRow("empty authenticate") << dump(validObject("authenticate", ""))
                                            << int(Kind::authenticate) << QString() << false;
    }
    void decodeAccepts() {
        QFETCH(QByteArray, json);
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(bool, success);
        const Packet packet = Packet::decode(json);
        QCOMPARE(packet.version, 1);
        QCOMPARE(int(packet.kind), kind);
        QCOMPARE(packet.id, *Uuid::parse(idText));
        QCOMPARE(packet.text, text);
        QCOMPARE(packet.success, success);
    }

    // Unreadable JSON is the decoder's own error, never ProtocolError.
    void decodeJsonErrors_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("malformed") << "{\"version\":1,"_ba;
        QTest::newRow("trailing garbage") << transcript("hi") + "x";
        QTest::newRow("two objects") << transcript("hi") + transcript("hi");
        QTest::newRow("array") << "[1]"_ba;
        QTest::newRow("string") << "\"transcript\""_ba;
        // C3 opens a two-byte sequence, but 28 is no continuation byte. The letters "ok" occur
        // nowhere else in the packet, so only the text is replaced.
        QTest::newRow("invalid UTF-8 in text") << transcript("ok").replace("ok", "o\xC3\x28");
        // C0 AF spells the slash in two bytes, where UTF-8 permits only the one-byte form.
        QTest::newRow("overlong UTF-8") << transcript("ok").replace("ok", "\xC0\xAF");
        // ED A0 80 would stand for U+D800, a surrogate, which UTF-8 may not encode.
        QTest::newRow("UTF-8 surrogate") << transcript("ok").replace("ok", "\xED\xA0\x80");
        QTest::newRow("lone surrogate escape") << transcript("ok").replace("ok", "\\ud800");
        QTest::newRow("Latin-1 byte outside a string") << "\xE9"_ba;
        // Adds two rows per key: the five fields are required, and null does not stand in for a
        // value.
        for (const char *key : {"version", "kind", "id", "text", "success"}) {
            QTest::addRow("missing %s", key) << without(key);
            QTest::addRow("null %s", key) << with(key, nullptr);
        }
        QTest::newRow("version as string") << with("version", "1");
        QTest::newRow("version as boolean") << with("version", true);
        QTest::newRow("version 1.5") << with("version", 1.5);
        QTest::newRow("version 1.0") << with("version", 1.0);
        // Both 1.0 and 1e0 equal 1, but they are not written as integers, and that decides. dump()
        // would not write the form 1e0, hence the replacement in the text.
        QTest::newRow("version 1e0")
            << transcript("hi").replace("\"version\":1", "\"version\":1e0");
        // One above the largest qint64. The largest itself can be read and is refused later, as a
        // ProtocolError.
        QTest::newRow("version beyond int64")
            << transcript("hi").replace("\"version\":1", "\"version\":9223372036854775808");
        QTest::newRow("version below int64")
            << transcript("hi").replace("\"version\":1", "\"version\":-9223372036854775809");
        // 2 is the number of transcript in the enum, but only the raw string is accepted.
        QTest::newRow("kind as number") << with("kind", 2);
        // An unknown kind is a JsonError, whereas an unknown key name is a ProtocolError: the name
        // sits in text, which is readable as a string whatever it says.
        QTest::newRow("unknown kind") << with("kind", "ping");
        QTest::newRow("kind in capitals") << with("kind", "TRANSCRIPT");
        QTest::newRow("id as number") << with("id", 5);
        QTest::newRow("id in braces") << with("id", "{" + idText.toStdString() + "}");
        // Index 8 is the first hyphen; the other three remain.
        QTest::newRow("id without hyphens") << with("id", idText.toStdString().erase(8, 1));
        QTest::newRow("id not hex") << with("id", "6BA7B810-9DAD-11D1-80B4-00C04FD430CG");
        QTest::newRow("id empty") << with("id", "");
        QTest::newRow("text as number") << with("text", 5);
        QTest::newRow("text as array") << with("text", {"a"});
        QTest::newRow("success as number") << with("success", 1);
        QTest::newRow("success as string") << with("success", "true");
    }
    void decodeJsonErrors() {
        QFETCH(QByteArray, json);
        // The error is caught by hand because it is inspected as well: it has to carry a detail.
        // Should decode() return normally, QFAIL ends the test.
        try {
            Packet::decode(json);
            QFAIL("decoded");
        } catch (const JsonError &e) {
            QVERIFY(!e.detail().isEmpty());
        } catch (const Packet::ProtocolError &) {
            QFAIL("ProtocolError instead of JsonError");
        }
    }

    void decodeProtocolErrors_data() {
        QTest::addColumn<QByteArray>("json");
        // From here on the packets can be read, with the right types in the five fields; they are
        // refused for their values.
        QTest::newRow("version 2") << with("version", 2);
        QTest::newRow("version 0") << with("version", 0);
        QTest::newRow("version -1") << with("version", -1);
        // Minus zero is written as an integer, so it is refused for its value, unlike 1.0, which
        // is refused for its form.
        QTest::newRow("version -0") << transcript("hi").replace("\"version\":1", "\"version\":-0");
        QTest::newRow("version int64 max") << with("version", std::numeric_limits<qint64>::max());
        QTest::newRow("version int64 min") << with("version", std::numeric_limits<qint64>::min());
        // Key names get no trimming and no case folding, so a near miss of "enter" is refused like
        // an unknown name.
        QTest::newRow("key in capitals") << dump(validObject("key", "ENTER"));
        QTest::newRow("key with trailing space") << dump(validObject("key", "enter "));
        QTest::newRow("key with leading line feed") << dump(validObject("key", "\nenter"));
        QTest::newRow("key not a raw value") << dump(validObject("key", "escape"));
        QTest::newRow("key empty") << dump(validObject("key", ""));
        QTest::newRow("key after a byte order mark") << dump(validObject("key", "\uFEFFenter"));
        QTest::newRow("transcript empty") << transcript("");
        // A transcript needs at least one character that is not whitespace. This row and those
        // below cover ASCII and Unicode whitespace; U+200B, U+FEFF and NUL do not count as such in
        // decodeAccepts.
        QTest::newRow("spaces, tabs, line feeds") << transcript("  \t\n \r\n");
        QTest::newRow("vertical tab, form feed") << transcript("\v\f");
        QTest::newRow("next line U+0085") << transcript("\u0085");
        QTest::newRow("no-break space U+00A0") << transcript("\u00A0");
        QTest::newRow("ogham space U+1680") << transcript("\u1680");
        QTest::newRow("en quad to hair space") << transcript("\u2000\u2005\u200A");
        QTest::newRow("line and paragraph separators") << transcript("\u2028\u2029");
        QTest::newRow("narrow and medium spaces") << transcript("\u202F\u205F");
        QTest::newRow("ideographic space") << transcript("\u3000 \u3000");
    }
    void decodeProtocolErrors() {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(Packet::ProtocolError, Packet::decode(json));
    }

    void decodeLimits_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("payload 96000 bytes") << paddedPacket(96000) << true;
        QTest::newRow("payload 96001 bytes, valid JSON") << paddedPacket(96001) << false;
        // This is not even JSON, yet it must give ProtocolError and not JsonError, so the size has
        // to be checked before parsing.
        QTest::newRow("payload 96001 bytes, not JSON") << QByteArray(96001, '[') << false;
        QTest::newRow("text 64000 ASCII bytes") << transcript(std::string(64000, 'a')) << true;
        QTest::newRow("text 64001 ASCII bytes") << transcript(std::string(64001, 'a')) << false;
        // The limit counts UTF-8 bytes, not characters. With é taking two, 63998 + 2 = 64000 fits,
        // while 63999 + 2 = 64001 in the next row does not.
        QTest::newRow("text 64000 bytes ending in a two-byte character")
            << transcript(std::string(63998, 'a') + "é") << true;
        QTest::newRow("text 64001 bytes ending in a two-byte character")
            << transcript(std::string(63999, 'a') + "é") << false;
        std::string threeByte;
        // 21333 * 3 = 63999 bytes fit; one more character makes 64002.
        for (int i = 0; i < 21333; ++i)
            threeByte += "字";
        QTest::newRow("21333 three-byte characters") << transcript(threeByte) << true;
        QTest::newRow("21334 three-byte characters") << transcript(threeByte + "字") << false;
        std::string fourByte;
        // 16000 * 4 = 64000 bytes reach the limit exactly, so a single further byte is refused.
        for (int i = 0; i < 16000; ++i)
            fourByte += "😀";
        QTest::newRow("16000 four-byte characters") << transcript(fourByte) << true;
        QTest::newRow("16000 four-byte characters and one byte")
            << transcript(fourByte + "a") << false;
        QTest::newRow("escaped text counts as decoded")
            << transcript("hi").replace("hi", QByteArray("\\u5b57").repeated(10000)) << true;
    }
    void decodeLimits() {
        QFETCH(QByteArray, json);
        QFETCH(bool, accepted);
        if (accepted)
            QVERIFY(!Packet::decode(json).text.isEmpty());
        else
            QVERIFY_THROWS_EXCEPTION(Packet::ProtocolError, Packet::decode(json));
    }

    void remoteKeyRawValues() {
        const QStringList raw{u"enter"_s, u"delete"_s, u"up"_s, u"down"_s, u"left"_s, u"right"_s};
        QCOMPARE(RemoteKey::allCases.size(), std::size_t(raw.size()));
        // Ties three orders together: the position in allCases, the numeric value and the list of
        // raw strings above. Adding or moving a key means changing this list too.
        for (std::size_t i = 0; i < RemoteKey::allCases.size(); ++i) {
            const RemoteKey key = RemoteKey::allCases[i];
            QCOMPARE(int(key.value()), int(i));
            QCOMPARE(key.rawValue(), raw[qsizetype(i)]);
            QCOMPARE(RemoteKey::fromRawValue(raw[qsizetype(i)]), std::optional<RemoteKey>(key));
        }
        for (const QString &wrong :
             {u"Enter"_s, u"DELETE"_s, u" up"_s, u"down\n"_s, u""_s, u"return"_s})
            QCOMPARE(RemoteKey::fromRawValue(wrong), std::nullopt);
    }

    void remoteKeyDisplayNameFollowsLanguage() {
        // The key the phone calls delete is BackSpace on a Linux keyboard, and is named so.
        const QStringList shown{u"回车"_s, u"退格"_s, u"上"_s, u"下"_s, u"左"_s, u"右"_s};
        m_defaults.values.insert(u"interfaceLanguage"_s, u"zh-Hans"_s);
        for (std::size_t i = 0; i < RemoteKey::allCases.size(); ++i)
            QCOMPARE(RemoteKey(RemoteKey::allCases[i]).displayName(), shown[qsizetype(i)]);
        // Changed in the middle of the test: the name has to follow the setting at the time of the
        // call, not the language used in the loop above.
        m_defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
        // The Chinese text is the lookup key for the translation. The check after this one makes
        // sure that a translation was found, since otherwise both sides could be the same
        // untranslated string.
        QCOMPARE(RemoteKey(RemoteKey::enter).displayName(), L10n::text(u"回车"_s));
        QVERIFY(RemoteKey(RemoteKey::enter).displayName() != u"回车"_s);
    }

    void uuidText() {
        const QUuid id = QUuid::fromString(u"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}");
        QCOMPARE(Uuid::text(id), idText);
        // A null id has a text too, the nil UUID, and uuidParse accepts that text.
        QCOMPARE(Uuid::text(QUuid()), u"00000000-0000-0000-0000-000000000000"_s);
        for (int i = 0; i < 100; ++i) {
            const QUuid random = QUuid::createUuid();
            // Qt's own format without braces serves as the reference, raised to upper case.
            QCOMPARE(Uuid::text(random), random.toString(QUuid::WithoutBraces).toUpper());
        }
    }

    // The text of an encoded packet is the same JSON string that nlohmann/json writes.
    void quotedMatchesTheLibrary_data() {
        QTest::addColumn<QString>("text");
        QString controls;
        // Collects U+0000 to U+001F, the 32 control characters that JSON does not allow unescaped
        // in a string.
        for (char16_t c = 0; c < 0x20; ++c)
            controls += QChar(c);
        QTest::newRow("empty") << QString();
        QTest::newRow("every control character") << controls;
        // The library escapes the quote and the backslash but writes the slash and DEL as they
        // are, so quoted() must do the same.
        QTest::newRow("quote, backslash, slash, DEL") << u"\"\\/\u007F"_s;
        QTest::newRow("escapes between plain text") << u"a\"b\nc\\"_s;
        // By default dump() leaves characters outside ASCII as UTF-8, U+2028 and U+2029 included.
        QTest::newRow("Chinese, emoji, line separator") << u"你好 😀\u2028\u2029\uFEFF"_s;
    }
    void quotedMatchesTheLibrary() {
        QFETCH(QString, text);
        const std::string expected = nlohmann::json(text.toStdString()).dump();
        QCOMPARE(Json::quoted(text), QByteArray::fromStdString(expected));
    }

    void quotedWritesAnUnpairedSurrogateAsQuestionMark() {
        const QString text = QString(QChar(0xD800)) + u'a';
        // A lone surrogate has no UTF-8 form, so something has to take its place. The 'a' behind
        // it must survive, which shows that it is not consumed as the missing half.
        QCOMPARE(Json::quoted(text), QByteArray("\"?a\""));
    }

    void uuidParse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("upper-case") << idText << true;
        QTest::newRow("lower-case") << idText.toLower() << true;
        QTest::newRow("mixed case") << u"6ba7B810-9DAD-11d1-80B4-00c04fd430C8"_s << true;
        QTest::newRow("nil") << u"00000000-0000-0000-0000-000000000000"_s << true;
        QTest::newRow("braces") << u'{' + idText + u'}' << false;
        QTest::newRow("no hyphens") << QString(idText).remove(u'-') << false;
        // The text still has 36 characters and its other three hyphens in place, so a check of the
        // length alone would let it through.
        QTest::newRow("hyphen misplaced") << u"6BA7B81-09DAD-11D1-80B4-00C04FD430C8"_s << false;
        QTest::newRow("35 characters") << idText.chopped(1) << false;
        QTest::newRow("37 characters") << idText + u'0' << false;
        QTest::newRow("not hex") << u"6BA7B810-9DAD-11D1-80B4-00C04FD430CX"_s << false;
        // Unicode counts the full-width 6 as a digit, but only ASCII hexadecimal digits make a
        // valid id.
        QTest::newRow("full-width digit") << u"６BA7B810-9DAD-11D1-80B4-00C04FD430C8"_s << false;
        QTest::newRow("urn") << u"urn:uuid:"_s + idText << false;
        QTest::newRow("empty") << QString() << false;
    }
    void uuidParse() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const std::optional<QUuid> id = Uuid::parse(text);
        QCOMPARE(id.has_value(), valid);
        // A QUuid does not keep the case of the letters, and Uuid::text() writes capitals, so
        // mixed input comes back in upper case.
        if (valid)
            QCOMPARE(Uuid::text(*id), text.toUpper());
    }

    void errorsDescribeThemselvesInTheInterfaceLanguage() {
        m_defaults.values.insert(u"interfaceLanguage"_s, u"zh-Hans"_s);
        // The "x" handed to the constructor does not appear in the localized description.
        QCOMPARE(JsonError(u"x"_s).localizedDescription(), u"数据格式不正确，无法读取"_s);
        QCOMPARE(Packet::ProtocolError().localizedDescription(), u"收到无效数据，已关闭连接"_s);
    }

private:
    // L10n is given a pointer to this object in init(). cleanup() resets that pointer before it
    // clears the values, and the object outlives the test functions that use it.
    FakeDefaults m_defaults;
};

QTEST_APPLESS_MAIN(TestPacket)
#include "tst_packet.moc"
