/*
 * Checks how a receiver's advertised name is built and read back, and how connection parameters
 * and their keys are derived from a list of entries. The name tests build an instance name with
 * serviceName and pass it to readInstanceName, so the two must stay inverse to each other. The key
 * tests fix one digest as a known answer and then compare the keys inside the parameters with what
 * preSharedKey gives for the same secret. No test leaves state behind, so they can run in any
 * order.
 */
#include "DirectTransport.h"
#include "Uuid.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using DirectTransport::KeyEntry;
using DirectTransport::NearbyPeer;

namespace {
// Shared by the name tests. QUuid prints lower case by default, so the upper-case text expected in
// serviceName() also fixes the letter case of the advertised name.
const QUuid identity = QUuid::fromString(u"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8"_s);
} // namespace

class TestDirectTransport final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void serviceType() { QCOMPARE(DirectTransport::serviceType(), u"_quillwire._tcp"_s); }

    // Each row pairs a device name with the part that survives the limit of 24 UTF-8 bytes. Bytes
    // are counted, not characters: eight 3-byte characters fill the limit just as 24 ASCII letters
    // do.
    void serviceName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kept");
        const QString ascii24(24, u'a');
        const QString threeByte8 = u"一二三四五六七八"_s;
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("24 ASCII stay whole") << ascii24 << ascii24;
        QTest::newRow("a 25th ASCII is dropped") << ascii24 + u'b' << ascii24;
        QTest::newRow("eight 3-byte characters") << threeByte8 << threeByte8;
        QTest::newRow("a ninth 3-byte character is dropped") << threeByte8 + u"九"_s << threeByte8;
        // 4 + 7 × 3 is 25 bytes, one too many, so the last character goes and 22 bytes remain.
        QTest::newRow("4-byte then seven 3-byte") << u"😀一二三四五六七"_s << u"😀一二三四五六"_s;
        // After 22 bytes the 3-byte character would reach 25 and ends the walk. The b would still
        // fit at 23, but keeping it would leave a name with a hole in the middle.
        QTest::newRow("a later shorter character does not resume the walk")
            << QString(22, u'a') + u"一b"_s << QString(22, u'a');
        // Cut by bytes or code points, these would keep part of the last character.
        QTest::newRow("emoji with skin tone never split")
            << QString(20, u'a') + u"👍🏽"_s << QString(20, u'a');
        // The emoji and its modifier take 4 bytes each, so 16 + 8 is exactly 24 and the pair
        // stays.
        QTest::newRow("emoji with skin tone that fits")
            << QString(16, u'a') + u"👍🏽"_s << QString(16, u'a') + u"👍🏽"_s;
        // A flag is two code points of 4 bytes: 18 + 8 is 26, though its first half alone would
        // fit at 22.
        QTest::newRow("flag never split") << QString(18, u'a') + u"🇨🇳"_s << QString(18, u'a');
        QTest::newRow("combining accent never split")
            << QString(23, u'a') + u"e\u0301"_s << QString(23, u'a');
        // Three people and two joiners make 18 bytes, and 9 + 18 is 27. The trailing space of the
        // name is kept, not trimmed.
        QTest::newRow("family emoji never split")
            << u"Mac mini 👨‍👩‍👧"_s << u"Mac mini "_s;
        // Both the name and the uuid contain hyphens, so reading back cannot split at the first or
        // the last one.
        QTest::newRow("hyphens in the name") << u"Lin-的-Mac"_s << u"Lin-的-Mac"_s;
    }
    void serviceName() {
        QFETCH(QString, name);
        QFETCH(QString, kept);
        const QString instance = DirectTransport::serviceName(name, identity);
        QCOMPARE(instance, kept + u"-6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8"_s);
        QVERIFY(kept.toUtf8().size() <= 24);
        // 24 bytes of name, one hyphen and 36 of uuid make 61, within the 63 bytes a DNS label can
        // hold.
        QVERIFY(instance.toUtf8().size() <= 61);
        // What a browsing phone makes of it.
        QCOMPARE(DirectTransport::readInstanceName(instance),
                 std::optional(NearbyPeer{identity, kept}));
    }

    void readInstanceName_data() {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<std::optional<NearbyPeer>>("peer");
        const QString uuid = u"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8"_s;
        QTest::newRow("empty") << QString() << std::optional<NearbyPeer>();
        // Without the separating hyphen this is no instance name. The next row adds just that
        // hyphen and is accepted with an empty name, which is what serviceName gives for an empty
        // device name.
        QTest::newRow("36 characters: the uuid alone") << uuid << std::optional<NearbyPeer>();
        QTest::newRow("37 characters") << u'-' + uuid << std::optional(NearbyPeer{identity, {}});
        QTest::newRow("lower-case uuid")
            << u"Mac-"_s + uuid.toLower() << std::optional(NearbyPeer{identity, u"Mac"_s});
        QTest::newRow("tail not a uuid")
            << u"Mac-6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7EX"_s << std::optional<NearbyPeer>();
        QTest::newRow("tail without hyphens")
            << u"Mac-6F1C2A3B04D5E04F60081720093A4B5C6D7E8"_s << std::optional<NearbyPeer>();
        QTest::newRow("uuid not at the end") << uuid + u"-Mac"_s << std::optional<NearbyPeer>();
        // 37 code units but 36 user-perceived characters (U+0600 joins the digit after it): too
        // short to name a receiver.
        QTest::newRow("counted in characters, not code units")
            << u"\u0600"_s + uuid << std::optional<NearbyPeer>();
    }
    void readInstanceName() {
        QFETCH(QString, instance);
        QFETCH(std::optional<NearbyPeer>, peer);
        QCOMPARE(DirectTransport::readInstanceName(instance), peer);
    }

    void knownKey() {
        // printf %s 'quillwire-psk-v1/key0427' | sha256sum
        QCOMPARE(DirectTransport::preSharedKey(u"0427"_s).toHex(),
                 "d0cd7ba132df79b2bece9bf5e76f72b18a82607fe517d337ea0f6d8b2bd27878");
        // sizeof counts the terminating zero of the label, hence the minus one; that zero must not
        // be hashed.
        QCOMPARE(qsizetype(sizeof DirectTransport::keyDerivationLabel - 1), qsizetype(20));
    }

    void parametersForTwoDevicesAndPairing() {
        const QString device1 = u"11111111-2222-4333-8444-555555555555"_s;
        const QString device2 = u"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"_s;
        const TransportParameters p = DirectTransport::parameters(
            {KeyEntry{device1, u"token-one"_s}, KeyEntry{device2, u"token-two"_s},
             KeyEntry{u"pair"_s, u"0427"_s}});

        // Equal minimum and maximum pin the connection to TLS 1.2, so no other version can be
        // negotiated.
        QCOMPARE(p.minimumTlsVersion, quint16(0x0303));
        QCOMPARE(p.maximumTlsVersion, quint16(0x0303));
        QCOMPARE(p.cipherSuites, QList<quint16>{0x00A8});
        QVERIFY(p.noDelay);
        QVERIFY(p.keepAlive);
        // With these values a silent peer is given up after about 10 + 3 × 3 = 19 seconds.
        QCOMPARE(p.keepAliveIdleSeconds, 10);
        QCOMPARE(p.keepAliveIntervalSeconds, 3);
        QCOMPARE(p.keepAliveCount, 3);
        QVERIFY(p.includePeerToPeer);

        // QCOMPARE returns on failure, so the indexing below is reached only with three keys
        // present. They must keep the order of the entries.
        QCOMPARE(p.preSharedKeys.size(), 3);
        QCOMPARE(p.preSharedKeys[0].identity, device1.toUtf8());
        QCOMPARE(p.preSharedKeys[1].identity, device2.toUtf8());
        QCOMPARE(p.preSharedKeys[2].identity, QByteArray("pair"));
        QCOMPARE(p.preSharedKeys[0].key, DirectTransport::preSharedKey(u"token-one"_s));
        QCOMPARE(p.preSharedKeys[1].key, DirectTransport::preSharedKey(u"token-two"_s));
        QCOMPARE(p.preSharedKeys[2].key.toHex(),
                 "d0cd7ba132df79b2bece9bf5e76f72b18a82607fe517d337ea0f6d8b2bd27878");
        for (const auto &k : p.preSharedKeys)
            QCOMPARE(k.key.size(), 32);
        QVERIFY(p.preSharedKeys[0].key != p.preSharedKeys[1].key);
    }

    // The first two entries share a secret under different identities and must get equal keys:
    // mixing the identity into the hash would break this.
    void keyDependsOnTheSecretOnly() {
        const TransportParameters p = DirectTransport::parameters(
            {KeyEntry{u"one"_s, u"同一个秘密"_s}, KeyEntry{u"配对"_s, u"同一个秘密"_s},
             KeyEntry{u""_s, u""_s}});
        QCOMPARE(p.preSharedKeys[0].key, p.preSharedKeys[1].key);
        QCOMPARE(p.preSharedKeys[1].identity, u"配对"_s.toUtf8());
        // An empty secret is hashed like any other: the label alone.
        QCOMPARE(p.preSharedKeys[2].identity, QByteArray());
        QCOMPARE(p.preSharedKeys[2].key,
                 QCryptographicHash::hash("quillwire-psk-v1/key", QCryptographicHash::Sha256));
    }

    void noEntriesNoKeys() {
        // An empty list is valid input: it gives no keys, while the fixed settings are still
        // filled in.
        QVERIFY(DirectTransport::parameters({}).preSharedKeys.isEmpty());
        QCOMPARE(DirectTransport::parameters({}).cipherSuites, QList<quint16>{0x00A8});
    }
};

// No application object is created, so the functions tested here have to work without one.
QTEST_APPLESS_MAIN(TestDirectTransport)
#include "tst_directtransport.moc"
