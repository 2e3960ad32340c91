/*
 * Exercises a framing format in which a four-byte big-endian length precedes a payload of 1 to
 * 96000 bytes. frame() and writeHeader() produce that form; append() and cut() take chunks split
 * at arbitrary points, hand over complete payloads and hold the unfinished rest in buffer. Tests
 * of the reading side look both at what a call hands over and at the bytes left in buffer. A wire
 * keeps its state between calls, so the order of the chunks in a test is part of its input.
 */
#include "DirectWire.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QByteArray bytes(std::initializer_list<quint8> list) {
    QByteArray out;
    for (quint8 b : list)
        out.append(char(b));
    return out;
}

// Builds the length field without frame(), so a test can also make lengths that frame() refuses,
// such as 0 or 96001. For 96000, which is 0x00017700, the shifts give 00 01 77 00.
QByteArray header(quint32 length) {
    return bytes({quint8(length >> 24), quint8(length >> 16), quint8(length >> 8), quint8(length)});
}

// A payload whose bytes differ from position to position, so a misplaced cut shows.
QByteArray pattern(qsizetype size, char seed = 0) {
    QByteArray out(size, Qt::Uninitialized);
    // The step of 7 is odd, so the values run through 256 positions before they repeat. A
    // different seed shifts the sequence, which tells neighbouring payloads apart.
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(seed + i * 7);
    return out;
}

} // namespace

class TestDirectWire final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void frameWritesBigEndianLength_data() {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<QByteArray>("expectedHeader");
        QTest::newRow("1 byte") << qsizetype(1) << bytes({0x00, 0x00, 0x00, 0x01});
        QTest::newRow("300 bytes") << qsizetype(300) << bytes({0x00, 0x00, 0x01, 0x2C});
        QTest::newRow("96000 bytes") << qsizetype(96000) << bytes({0x00, 0x01, 0x77, 0x00});
    }
    void frameWritesBigEndianLength() {
        QFETCH(qsizetype, size);
        QFETCH(QByteArray, expectedHeader);
        const QByteArray payload = pattern(size);
        const QByteArray framed = DirectWire::frame(payload);
        QCOMPARE(framed.size(), 4 + size);
        QCOMPARE(framed.first(4), expectedHeader);
        QCOMPARE(framed.sliced(4), payload);
        // The same header written into room left in front of the payload.
        QByteArray inPlace = QByteArray(DirectWire::headerLength, '\xFF') + payload;
        // The expected headers contain 00 bytes, so the room is filled with FF: a byte that
        // writeHeader() left alone would show.
        DirectWire::writeHeader(inPlace);
        QCOMPARE(inPlace, framed);
    }

    void frameRefusesEmptyAndOversized_data() {
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("empty") << qsizetype(0);
        // One byte over the limit; 96000 itself passes in frameWritesBigEndianLength.
        QTest::newRow("96001 bytes") << qsizetype(96001);
        QTest::newRow("200000 bytes") << qsizetype(200000);
    }
    void frameRefusesEmptyAndOversized() {
        QFETCH(qsizetype, size);
        QVERIFY_THROWS_EXCEPTION(DirectWire::WireError, DirectWire::frame(pattern(size)));
        // The array is four bytes longer than the payload, so the limits must apply to what
        // follows the room. With size 0 it holds only the header and is still refused.
        QByteArray inPlace = QByteArray(DirectWire::headerLength, '\0') + pattern(size);
        QVERIFY_THROWS_EXCEPTION(DirectWire::WireError, DirectWire::writeHeader(inPlace));
    }

    void appendingNothingChangesNothing() {
        DirectWire wire;
        QVERIFY(wire.append({}).isEmpty());
        QVERIFY(wire.buffer.isEmpty());
    }

    // A bad length is refused as soon as its four bytes are there, before any payload byte.
    void appendChecksLengthField_data() {
        QTest::addColumn<quint32>("length");
        QTest::addColumn<bool>("valid");
        QTest::newRow("0") << quint32(0) << false;
        QTest::newRow("1") << quint32(1) << true;
        QTest::newRow("96000") << quint32(96000) << true;
        QTest::newRow("96001") << quint32(96001) << false;
        QTest::newRow("0x01000000") << quint32(0x01000000) << false;
        QTest::newRow("0xFFFFFFFF") << quint32(0xFFFFFFFF) << false;
    }
    void appendChecksLengthField() {
        QFETCH(quint32, length);
        QFETCH(bool, valid);
        DirectWire wire;
        if (!valid) {
            QVERIFY_THROWS_EXCEPTION(DirectWire::WireError, wire.append(header(length)));
            // The refused length stays in the buffer; throwing does not clear it.
            QCOMPARE(wire.buffer, header(length));
            return;
        }
        QVERIFY(wire.append(header(length)).isEmpty());
        const QByteArray payload = pattern(length);
        // Everything but the last byte must yield nothing. For length 1 this piece is empty, and
        // the only payload byte arrives in the next call.
        QVERIFY(wire.append(payload.first(length - 1)).isEmpty());
        const QList<QByteArray> payloads = wire.append(payload.sliced(length - 1));
        QCOMPARE(payloads, QList<QByteArray>{payload});
        QVERIFY(wire.buffer.isEmpty());
    }

    void lengthFieldInPieces() {
        DirectWire wire;
        QVERIFY(wire.append(bytes({0x00, 0x00, 0x00})).isEmpty());
        QCOMPARE(wire.buffer, bytes({0x00, 0x00, 0x00}));
        // The 02 completes the length and "ok" the payload in one call, so the three pending bytes
        // and the new one have to be read together as a length of 2.
        QCOMPARE(wire.append(QByteArray(bytes({0x02}) + "ok")), QList<QByteArray>{"ok"_ba});
        QVERIFY(wire.buffer.isEmpty());
    }

    // Behind a complete frame, so that both the fresh and the pending buffer path are cut.
    void frameCutAtEveryPosition() {
        const QByteArray first = pattern(5, 'a');
        const QByteArray second = pattern(41, 'z');
        const QByteArray stream = DirectWire::frame(first) + DirectWire::frame(second);
        // The stream has 9 + 45 = 54 bytes, which gives 55 cuts. Cuts 0 and 54 leave one of the
        // two chunks empty, and cut 9 falls exactly between the frames.
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            DirectWire wire;
            QList<QByteArray> got;
            QByteArray chunk = stream.first(cut);
            got += wire.append(chunk);
            chunk.fill('\xEE'); // the payloads must not refer to the caller's bytes
            got += wire.append(stream.sliced(cut));
            QCOMPARE(got, (QList<QByteArray>{first, second}));
            QVERIFY(wire.buffer.isEmpty());
        }
    }

    void frameFedByteByByte() {
        const QByteArray payload = pattern(37);
        const QByteArray framed = DirectWire::frame(payload);
        DirectWire wire;
        // Stops one byte short of the 41-byte frame, so 40 calls return nothing while the buffer
        // grows by one byte each time.
        for (qsizetype i = 0; i + 1 < framed.size(); ++i) {
            QVERIFY(wire.append(framed.sliced(i, 1)).isEmpty());
            QCOMPARE(wire.buffer, framed.first(i + 1));
        }
        QCOMPARE(wire.append(framed.last(1)), QList<QByteArray>{payload});
        QVERIFY(wire.buffer.isEmpty());
    }

    void twoFramesAndPartOfThird_data() {
        QTest::addColumn<QByteArray>("pending");
        QTest::newRow("nothing pending") << QByteArray();
        QTest::newRow("length pending") << bytes({0x00, 0x00});
    }
    void twoFramesAndPartOfThird() {
        QFETCH(QByteArray, pending);
        const QByteArray a = pattern(10, 'a');
        const QByteArray b = pattern(96000, 'b');
        const QByteArray c = pattern(3, 'c');
        DirectWire wire;
        // The stream ends two bytes into the length of c, and its middle payload has the largest
        // permitted size.
        QByteArray stream =
            DirectWire::frame(a) + DirectWire::frame(b) + DirectWire::frame(c).first(2);
        if (!pending.isEmpty()) {
            // Only the size of pending is used. The bytes come from the stream, whose first two
            // are 00 00 because a has length 10.
            QVERIFY(wire.append(stream.first(pending.size())).isEmpty());
            stream.remove(0, pending.size());
        }
        QCOMPARE(wire.append(stream), (QList<QByteArray>{a, b}));
        QCOMPARE(wire.buffer, bytes({0x00, 0x00}));
        QCOMPARE(wire.append(DirectWire::frame(c).sliced(2)), QList<QByteArray>{c});
        QVERIFY(wire.buffer.isEmpty());
    }

    // The error replaces the result: the valid frame before the bad length is not returned, and
    // the buffer starts at the bad length.
    void badLengthAfterValidFrame_data() {
        QTest::addColumn<QByteArray>("pending");
        QTest::addColumn<quint32>("badLength");
        QTest::newRow("zero, nothing pending") << QByteArray() << quint32(0);
        QTest::newRow("zero, frame pending") << bytes({0x00, 0x00, 0x00, 0x02, 'h'}) << quint32(0);
        QTest::newRow("96001, nothing pending") << QByteArray() << quint32(96001);
    }
    void badLengthAfterValidFrame() {
        QFETCH(QByteArray, pending);
        QFETCH(quint32, badLength);
        DirectWire wire;
        const QByteArray valid = DirectWire::frame("hi");
        QByteArray stream = valid + header(badLength) + "rest";
        if (!pending.isEmpty()) {
            QVERIFY(wire.append(pending).isEmpty());
            // Drops the part already sent, so the next chunk starts with the 'i' that completes
            // "hi" and goes on with the bad length.
            stream.remove(0, pending.size());
        }
        QVERIFY_THROWS_EXCEPTION(DirectWire::WireError, wire.append(stream));
        QCOMPARE(wire.buffer, header(badLength) + "rest");
    }

    // Payloads handed over in place: in order, and when the taker stops, the complete ones
    // after it are dropped while the incomplete tail stays for the next read.
    void cutHandsOverViewsAndStops_data() {
        QTest::addColumn<QByteArray>("pending");
        QTest::addColumn<int>("stopAfter");
        QTest::newRow("all, nothing pending") << QByteArray() << 3;
        QTest::newRow("all, a length pending") << bytes({0x00, 0x00}) << 3;
        QTest::newRow("stop after one") << QByteArray() << 1;
        QTest::newRow("stop after one, a length pending") << bytes({0x00, 0x00}) << 1;
    }
    void cutHandsOverViewsAndStops() {
        QFETCH(QByteArray, pending);
        QFETCH(int, stopAfter);
        const QList<QByteArray> payloads{pattern(10, 'a'), pattern(70000, 'b'), "c"};
        QByteArray stream;
        for (const QByteArray &payload : payloads)
            stream += DirectWire::frame(payload);
        // These five bytes are the length 4 and the 't', so the last frame stays incomplete.
        stream += DirectWire::frame("tail").first(5);
        DirectWire wire;
        if (!pending.isEmpty()) {
            // Two bytes hold no complete frame, so there is no payload to call this taker with.
            wire.cut(stream.first(pending.size()), [](QByteArrayView) { return true; });
            stream.remove(0, pending.size());
        }
        QList<QByteArray> taken;
        wire.cut(stream, [&](QByteArrayView payload) {
            // The copy lets the bytes be compared after cut() returns, without relying on the
            // memory behind the view.
            taken.append(payload.toByteArray());
            // Returning false asks cut() to stop. With stopAfter 3 that happens at the third
            // payload, the last complete one, so nothing is dropped; with 1, the 70000-byte
            // payload and "c" are skipped.
            return taken.size() < stopAfter;
        });
        QCOMPARE(taken, payloads.first(stopAfter));
        // The same tail is expected whether or not the taker stopped early, so a stop must still
        // get past the skipped frames to where the incomplete one begins.
        QCOMPARE(wire.buffer, DirectWire::frame("tail").first(5));
    }
};

QTEST_APPLESS_MAIN(TestDirectWire)
#include "tst_directwire.moc"
