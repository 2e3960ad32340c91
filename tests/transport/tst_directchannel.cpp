/*
 * Drives a DirectChannel through a fake connection and checks how it turns a byte stream into
 * packets and back. A test builds a Fixture, starts the channel, then delivers connection states
 * and completes reads or sends by hand, and compares the recorded texts, close reasons and
 * counters. The helpers at the top build frames from raw parts, so that broken streams can be fed
 * in as easily as valid ones. A released channel is deleted by a posted event, which has to be
 * flushed explicitly because no event loop runs here.
 */
#include "DeleteLater.h"
#include "DirectChannel.h"
#include "FakeConnection.h"
#include "FakeDefaults.h"
#include "L10n.h"
#include "LinkError.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtEndian>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// The expected close reasons in full, so a change to the Chinese wording must be repeated here.
// The first applies when the stream ends between frames, the second when bytes of an unfinished
// frame are left over.
const QString peerGoneText = u"对方已断开"_s;
const QString truncatedText = u"传输中断，消息未完成"_s;
const QString invalidDataText = u"收到无效数据，已关闭连接"_s;
const QString closedText = u"连接已关闭"_s;

// A frame built by hand, so that tests can also write lengths that the codec refuses.
QByteArray lengthField(quint32 length) {
    // Leaving the bytes uninitialized is fine because the next line overwrites all four. A length
    // of 12 becomes 00 00 00 0C.
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(length, bytes.data());
    return bytes;
}
QByteArray framed(const QByteArray &payload) {
    return lengthField(quint32(payload.size())) + payload;
}

// Takes a fresh id on each call, so two packets with the same text encode differently. A test that
// compares bytes must keep the packet and encode that one again.
Packet transcript(const QString &text) {
    return Packet{Packet::currentVersion, Packet::Kind::transcript, QUuid::createUuid(), text,
                  false};
}
QByteArray framedTranscript(const QString &text) {
    return framed(transcript(text).encode());
}

NetworkError tlsError() {
    return NetworkError(NetworkError::Domain::tls, -9806, u"TLS 握手失败：未知的 PSK 身份"_s);
}
NetworkError posixError() {
    return NetworkError(NetworkError::Domain::posix, 54, u"Connection reset by peer"_s);
}

// One channel on a fake connection, recording what it reports.
struct Fixture {
    // The callbacks capture this, so a Fixture must stay where it was built. A test may replace
    // any of them before it delivers events, and then has to do its own recording.
    Fixture() {
        auto owned = std::make_unique<FakeConnection>();
        // The raw pointer is taken before ownership moves to the channel. It serves to steer the
        // fake, and must not be used once the channel has been deleted.
        connection = owned.get();
        channel.reset(new DirectChannel(std::move(owned)));
        channel->onReady = [this] { ++readyCount; };
        channel->onPacket = [this](const Packet &packet) { texts.append(packet.text); };
        channel->onClose = [this](const QString &reason) { closes.append(reason); };
    }
    // Started and ready, with the first receive outstanding.
    void startReady() {
        channel->start();
        connection->deliverState(Connection::State::ready);
    }

    FakeConnection *connection = nullptr;
    // Resetting this pointer only schedules the deletion, so the channel can still run callbacks
    // until deferred deletes are flushed. Calling release() instead hands the bare pointer to the
    // caller.
    LaterPtr<DirectChannel> channel;
    int readyCount = 0;
    QStringList texts;
    QStringList closes;
};

} // namespace

class TestDirectChannel final : public QObject {
    Q_OBJECT

    FakeDefaults m_defaults;

private Q_SLOTS:
    void initTestCase() {
        // The expected texts are Simplified Chinese, so the language is pinned rather than left to
        // the machine that runs the tests.
        m_defaults.values.insert(u"interfaceLanguage"_s, u"zh-Hans"_s);
        L10n::setDefaults(&m_defaults);
    }
    // L10n was given the address of a member of this test object, so it is cleared before that
    // object goes away.
    void cleanupTestCase() { L10n::setDefaults(nullptr); }
    // Qt Test calls this after each test function and each data row. Deferred deletes are not
    // delivered by themselves without a running loop, so channels would otherwise pile up across
    // tests.
    void cleanup() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void startWaitsForReadyBeforeReceiving() {
        Fixture f;
        // The handler is installed by start(), not by the constructor, which leaves the owner time
        // to set its callbacks first.
        QVERIFY(!f.connection->stateHandler);
        f.channel->start();
        QCOMPARE(f.connection->startCount, 1);
        QVERIFY(f.connection->stateHandler);
        f.connection->deliverState(Connection::State::preparing);
        QVERIFY(!f.connection->hasPendingReceive());

        f.connection->deliverState(Connection::State::ready);
        QCOMPARE(f.readyCount, 1);
        QCOMPARE(f.connection->receives.size(), 1);
        // With a minimum of 1, a read completes as soon as anything arrives; waiting for more
        // would hold back a short message until later traffic filled the read.
        QCOMPARE(f.connection->receives[0].minimumLength, 1);
        QCOMPARE(f.connection->receives[0].maximumLength, 16384);
    }

    // The channel has to look at its closed state again after onReady returns, since the handler
    // may have closed it. Otherwise a read would be issued on a cancelled connection.
    void onReadyThatClosesIssuesNoReceive() {
        Fixture f;
        f.channel->onReady = [&f] { f.channel->close(); };
        f.startReady();
        QVERIFY(!f.connection->hasPendingReceive());
        QCOMPARE(f.connection->cancelCount, 1);
        QVERIFY(f.closes.isEmpty());
    }

    // Cuts are offsets into the whole frame, with the four length bytes at 0 to 3. For example,
    // {2, 3} gives reads of two bytes, one byte and the rest, so the length itself is complete
    // only in the third read.
    void frameSplitOverReads_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("cuts"); // positions where one read ends and the next begins
        QTest::newRow("inside the length") << u"你好"_s << QList<int>{2, 3};
        QTest::newRow("after the length") << u"你好"_s << QList<int>{4, 10};
        QTest::newRow("inside the payload") << u"hello world"_s << QList<int>{1, 20};
        // Reads stop at 16384 bytes, so a large frame always takes several.
        QTest::newRow("larger than one read")
            << QString(40000, u'x') << QList<int>{16384, 2 * 16384};
    }
    void frameSplitOverReads() {
        QFETCH(QString, text);
        QFETCH(QList<int>, cuts);
        Fixture f;
        f.startReady();
        const QByteArray bytes = framedTranscript(text);
        int from = 0;
        // The end of the frame becomes the last cut, so the loop also delivers the remainder. Two
        // listed cuts therefore make three reads.
        cuts.append(int(bytes.size()));
        for (int i = 0; i < cuts.size(); ++i) {
            // Checked before each read, the last included, so a packet reported from a partial
            // frame fails here.
            QVERIFY(f.texts.isEmpty());
            f.connection->completeReceive(bytes.mid(from, cuts[i] - from));
            from = cuts[i];
            QCOMPARE(f.connection->receives.size(), 1); // the loop goes on, one read at a time
        }
        QCOMPARE(f.texts, QStringList{text});
        QVERIFY(f.closes.isEmpty());
        // Bytes left behind would be taken for the start of the next frame's length.
        QVERIFY(f.channel->wire().buffer.isEmpty());
    }

    // One read can carry several frames, and the channel must empty its buffer of complete ones
    // before it asks for more data.
    void twoFramesInOneReadInOrder() {
        Fixture f;
        f.startReady();
        f.connection->completeReceive(framedTranscript(u"一"_s) + framedTranscript(u"二"_s));
        QCOMPARE(f.texts, (QStringList{u"一"_s, u"二"_s}));
        QVERIFY(f.connection->hasPendingReceive());
    }

    // Both frames are already in memory when the first handler closes the channel, so the closed
    // state must be checked between packets and not just between reads.
    void firstHandlerClosingStopsTheRead() {
        Fixture f;
        f.channel->onPacket = [&f](const Packet &packet) {
            f.texts.append(packet.text);
            f.channel->close();
        };
        f.startReady();
        f.connection->completeReceive(framedTranscript(u"一"_s) + framedTranscript(u"二"_s));
        QCOMPARE(f.texts, QStringList{u"一"_s});
        QVERIFY(!f.connection->hasPendingReceive());
        QVERIFY(f.closes.isEmpty()); // the owner's close reports nothing
        QCOMPARE(f.connection->cancelCount, 1);
    }

    // The reason depends on what is still buffered when the stream ends, not on whether the last
    // read had content. A missing content and an empty one count the same.
    void endOfStream_data() {
        QTest::addColumn<std::optional<QByteArray>>("content");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("reason");
        const QByteArray one = framedTranscript(u"一"_s);
        QTest::newRow("with a complete frame")
            << std::optional(one) << QStringList{u"一"_s} << peerGoneText;
        QTest::newRow("no content") << std::optional<QByteArray>() << QStringList{} << peerGoneText;
        QTest::newRow("empty content")
            << std::optional(QByteArray()) << QStringList{} << peerGoneText;
        QTest::newRow("two bytes of a length pending")
            << std::optional(lengthField(12).left(2)) << QStringList{} << truncatedText;
        // The seven extra bytes are a full length field and three bytes of payload, so the first
        // packet is delivered and the second counts as cut off.
        QTest::newRow("a frame and part of the next")
            << std::optional(QByteArray(one + one.left(7))) << QStringList{u"一"_s}
            << truncatedText;
    }
    void endOfStream() {
        QFETCH(std::optional<QByteArray>, content);
        QFETCH(QStringList, texts);
        QFETCH(QString, reason);
        Fixture f;
        f.startReady();
        // Content and the end flag arrive in the same completion. The content must be handled
        // first, or the packet in the first row would be lost.
        f.connection->completeReceive(content, true);
        QCOMPARE(f.texts, texts);
        QCOMPARE(f.closes, QStringList{reason});
        QVERIFY(!f.connection->hasPendingReceive());
        QCOMPARE(f.connection->cancelCount, 1);
        QVERIFY(f.channel->isClosed());
    }

    // The second read brings no bytes at all, so the truncated reason can come only from the two
    // bytes kept from the first.
    void endOfStreamInsideAFrameOverTwoReads() {
        Fixture f;
        f.startReady();
        f.connection->completeReceive(lengthField(12).left(2));
        QVERIFY(f.closes.isEmpty());
        f.connection->completeReceive(std::nullopt, true);
        QCOMPARE(f.closes, QStringList{truncatedText});
    }

    void invalidData_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("texts");
        const QByteArray one = framedTranscript(u"一"_s);
        // Payloads are decoded one at a time: the packet before the bad one is reported, the one
        // after it is not.
        QTest::newRow("invalid json after a valid packet")
            << one + framed("{not json") + framedTranscript(u"三"_s) << QStringList{u"一"_s};
        // Unlike bad JSON, a bad length yields no texts even though a valid frame precedes it. The
        // lengths in a read are checked before its first packet is handed out.
        QTest::newRow("valid frame then a zero length") << one + lengthField(0) << QStringList{};
        QTest::newRow("length over the limit") << lengthField(96001) << QStringList{};
        // The same bits read as a signed 32-bit number are -1, which would slip under an upper
        // limit; the length has to be compared as unsigned.
        QTest::newRow("length 0xFFFFFFFF") << lengthField(0xFFFFFFFF) << QStringList{};
        Packet version2 = transcript(u"x"_s);
        version2.version = 2;
        QTest::newRow("version 2") << framed(version2.encode()) << QStringList{};
        QTest::newRow("blank transcript") << framedTranscript(u" \t\n"_s) << QStringList{};
        // The object has no entry for the packet's id, while the other four fields are present.
        QTest::newRow("missing key")
            << framed(R"({"version":1,"kind":"transcript","text":"x","success":false})")
            << QStringList{};
    }
    void invalidData() {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, texts);
        Fixture f;
        f.startReady();
        f.connection->completeReceive(content);
        QCOMPARE(f.texts, texts);
        QCOMPARE(f.closes, QStringList{invalidDataText});
        QVERIFY(!f.connection->hasPendingReceive());
        QCOMPARE(f.connection->cancelCount, 1);
    }

    // A completion may carry both data and an error. The data is delivered first, and the close
    // reason is then the error's own description.
    void contentBeforeReceiveError() {
        Fixture f;
        f.startReady();
        f.connection->completeReceive(framedTranscript(u"一"_s), false, posixError());
        QCOMPARE(f.texts, QStringList{u"一"_s});
        QCOMPARE(f.closes, QStringList{posixError().localizedDescription()});
        QVERIFY(!f.connection->hasPendingReceive());
    }

    // Without a handler the frames are still cut out of the stream, but their payloads are thrown
    // away. Nothing is kept for a handler that is set later.
    void payloadsDroppedUnreadWhileOnPacketUnset() {
        Fixture f;
        f.channel->onPacket = nullptr;
        f.startReady();
        // Not decoded at all, so not even invalid JSON closes the channel.
        f.connection->completeReceive(framed("{not json") + framedTranscript(u"一"_s));
        QVERIFY(f.closes.isEmpty());
        QVERIFY(!f.channel->isClosed());
        QVERIFY(f.connection->hasPendingReceive());

        f.channel->onPacket = [&f](const Packet &packet) { f.texts.append(packet.text); };
        // Decoding this packet shows that the dropped frames were consumed whole and the stream is
        // still aligned on a frame boundary.
        f.connection->completeReceive(framedTranscript(u"二"_s));
        QCOMPARE(f.texts, QStringList{u"二"_s});
    }

    // The states arrive before ready. An empty list of closes stands for a channel that must stay
    // open, and the test derives the closed flag and the cancel count from it.
    void stateUpdates_data() {
        QTest::addColumn<Connection::State>("state");
        QTest::addColumn<std::optional<NetworkError>>("error");
        QTest::addColumn<QStringList>("closes");
        QTest::newRow("failed") << Connection::State::failed << std::optional(posixError())
                                << QStringList{posixError().localizedDescription()};
        QTest::newRow("failed with a TLS error")
            << Connection::State::failed << std::optional(tlsError())
            << QStringList{tlsError().localizedDescription()};
        // Waiting normally means that the connection may still come up, so the channel stays open.
        // A TLS error is the exception and ends it as a failure would; the next row has the same
        // state with a posix error and no close.
        QTest::newRow("waiting with a TLS error")
            << Connection::State::waiting << std::optional(tlsError())
            << QStringList{tlsError().localizedDescription()};
        QTest::newRow("waiting with another error")
            << Connection::State::waiting << std::optional(posixError()) << QStringList{};
        QTest::newRow("waiting without error")
            << Connection::State::waiting << std::optional<NetworkError>() << QStringList{};
        QTest::newRow("cancelled") << Connection::State::cancelled << std::optional<NetworkError>()
                                   << QStringList{closedText};
        QTest::newRow("setup") << Connection::State::setup << std::optional<NetworkError>()
                               << QStringList{};
    }
    void stateUpdates() {
        QFETCH(Connection::State, state);
        QFETCH(std::optional<NetworkError>, error);
        QFETCH(QStringList, closes);
        Fixture f;
        f.channel->start();
        f.connection->deliverState(state, error);
        QCOMPARE(f.closes, closes);
        QCOMPARE(f.channel->isClosed(), !closes.isEmpty());
        QCOMPARE(f.connection->cancelCount, closes.isEmpty() ? 0 : 1);
        QCOMPARE(f.readyCount, 0);
        if (closes.isEmpty()) {
            // Still usable: ready starts the receive loop.
            f.connection->deliverState(Connection::State::ready);
            QCOMPARE(f.readyCount, 1);
            QVERIFY(f.connection->hasPendingReceive());
        }
    }

    // A close() by the owner is silent and final: it removes the state handler and onClose, and
    // cancels the connection once however often it is called.
    void closeThenCancelledReportsNothing() {
        Fixture f;
        f.startReady();
        // Copied first because close() clears the member; the copy plays a report that was already
        // under way.
        const auto handler = f.connection->stateHandler;
        f.channel->close();
        QVERIFY(f.channel->isClosed());
        QVERIFY(!f.connection->stateHandler);
        QVERIFY(!f.channel->onClose);
        QCOMPARE(f.connection->cancelCount, 1);
        // A report already on its way to the old handler, and the pending read, are ignored.
        handler(Connection::State::cancelled, std::nullopt);
        f.connection->completeReceive(framedTranscript(u"一"_s), true);
        f.channel->close();
        QCOMPARE(f.connection->cancelCount, 1);
        QVERIFY(f.closes.isEmpty());
        QVERIFY(f.texts.isEmpty());
        QVERIFY(!f.connection->hasPendingReceive());
    }

    // When the peer ends the stream, the channel closes itself but keeps its state handler, unlike
    // after close(). Later states, even ready, must change neither the reason nor the counters.
    void failureAfterFinishReportsOnce() {
        Fixture f;
        f.startReady();
        f.connection->completeReceive(std::nullopt, true);
        QCOMPARE(f.closes, QStringList{peerGoneText});
        QVERIFY(f.connection->stateHandler); // stays installed; what it reports is ignored
        f.connection->deliverState(Connection::State::failed, posixError());
        f.connection->deliverState(Connection::State::cancelled);
        f.connection->deliverState(Connection::State::ready);
        QCOMPARE(f.closes, QStringList{peerGoneText});
        QCOMPARE(f.readyCount, 1);
        QCOMPARE(f.connection->cancelCount, 1);
    }

    void sendFramesTheEncodedPacket() {
        Fixture f;
        f.startReady();
        const Packet receipt{Packet::currentVersion, Packet::Kind::receipt, QUuid::createUuid(),
                             u"已收到"_s, true};
        f.channel->send(receipt);
        // Encoding the same packet a second time must give identical bytes, which holds because
        // its id is fixed in the local variable.
        QCOMPARE(f.connection->sentContents(), QList<QByteArray>{framed(receipt.encode())});
        f.connection->completeSend(0);
        QVERIFY(f.closes.isEmpty());
    }

    // Two sends are in flight when the connection breaks, so two errors come back. The first
    // closes the channel with its description; the second finds it closed and adds nothing.
    void sendCompletionErrorCloses() {
        Fixture f;
        f.startReady();
        f.channel->send(transcript(u"一"_s));
        f.channel->send(transcript(u"二"_s));
        f.connection->completeSend(0, posixError());
        f.connection->completeSend(1, posixError());
        QCOMPARE(f.closes, QStringList{posixError().localizedDescription()});
        QCOMPARE(f.connection->cancelCount, 1);
    }

    // A channel can be closed by its owner or by the end of the stream, and send() must throw at
    // once in both cases rather than queue the packet.
    void sendWhenClosedThrowsNotConnected() {
        Fixture f;
        f.startReady();
        f.channel->close();
        QVERIFY_THROWS_EXCEPTION(LinkError, f.channel->send(transcript(u"一"_s)));

        Fixture g;
        g.startReady();
        g.connection->completeReceive(std::nullopt, true);
        QVERIFY_THROWS_EXCEPTION(LinkError, g.channel->send(transcript(u"一"_s)));
        QVERIFY(g.connection->sends.isEmpty());
    }

    // An oversized outgoing packet is the caller's problem alone: send() throws before anything
    // reaches the connection, so the stream stays intact and the next packet goes out. An
    // oversized incoming length closes the channel instead.
    void sendOversizedThrowsAndStaysOpen() {
        Fixture f;
        f.startReady();
        // 96000 bytes of text alone; with the JSON around it the payload is over the limit.
        QVERIFY_THROWS_EXCEPTION(DirectWire::WireError,
                                 f.channel->send(transcript(QString(96000, u'x'))));
        QVERIFY(f.connection->sends.isEmpty());
        QVERIFY(!f.channel->isClosed());
        QVERIFY(f.closes.isEmpty());
        f.channel->send(transcript(u"一"_s));
        QCOMPARE(f.connection->sends.size(), 1);
    }

    void notConnectedDescription() {
        QCOMPARE(LinkError().localizedDescription(),
                 u"正在等待电脑；请让手机和电脑连接同一个局域网。"_s);
    }

    // The owner lets the channel go from inside its own callbacks, as the peer link does.
    void releasedInsideOnPacket() {
        Fixture f;
        QPointer<DirectChannel> watch(f.channel.get());
        f.channel->onPacket = [&f](const Packet &packet) {
            f.texts.append(packet.text);
            // Runs twice, once per frame; the second reset() finds the pointer already empty.
            f.channel.reset(); // deleteLater
        };
        f.startReady();
        const auto staleHandler = f.connection->stateHandler;
        f.connection->completeReceive(framedTranscript(u"一"_s) + framedTranscript(u"二"_s));
        // Still alive until the loop runs: the read goes on to its end.
        QCOMPARE(f.texts, (QStringList{u"一"_s, u"二"_s}));
        QVERIFY(watch);
        // Taken out now, as is the copied state handler above, because the fake connection belongs
        // to the channel and goes away with it. The read exists because a released but open
        // channel keeps its receive loop going.
        auto staleReceive = f.connection->receives.takeFirst().completion;

        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!watch);
        // Handlers that outlive the channel do nothing.
        staleReceive(framedTranscript(u"三"_s), true, std::nullopt);
        staleHandler(Connection::State::failed, posixError());
        QCOMPARE(f.texts, (QStringList{u"一"_s, u"二"_s}));
        QVERIFY(f.closes.isEmpty());
    }

    // Here close() comes before the release, so the second frame is not reported, in contrast to
    // the test above where releasing alone lets the read finish.
    void closedAndReleasedInsideOnPacket() {
        Fixture f;
        QPointer<DirectChannel> watch(f.channel.get());
        f.channel->onPacket = [&f](const Packet &packet) {
            f.texts.append(packet.text);
            f.channel->close();
            f.channel.reset();
        };
        f.startReady();
        f.connection->completeReceive(framedTranscript(u"一"_s) + framedTranscript(u"二"_s));
        QCOMPARE(f.texts, QStringList{u"一"_s});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!watch);
    }

    // Owners should use deleteLater, but a channel deleted outright inside a callback must still
    // not touch itself afterwards (checked under AddressSanitizer).
    void deletedOutrightInsideCallbacks_data() {
        QTest::addColumn<QString>("callback");
        QTest::newRow("onReady") << u"onReady"_s;
        QTest::newRow("onPacket, first of two") << u"onPacket"_s;
        QTest::newRow("onPacket, last of two") << u"second onPacket"_s;
        QTest::newRow("onClose") << u"onClose"_s;
    }
    void deletedOutrightInsideCallbacks() {
        QFETCH(QString, callback);
        Fixture f;
        QPointer<DirectChannel> watch(f.channel.get());
        // Taking the pointer out with release() keeps the LaterPtr from deleting the channel a
        // second time. The deletion happens at once, while the channel's own code is still on the
        // call stack.
        const auto release = [&f] { delete f.channel.release(); };
        if (callback == u"onReady")
            f.channel->onReady = release;
        if (callback == u"onPacket")
            f.channel->onPacket = [release](const Packet &) { release(); };
        if (callback == u"second onPacket")
            f.channel->onPacket = [release](const Packet &packet) {
                // Lets the first packet pass and deletes on the second, so the channel is gone
                // just before it would handle the end of the stream from the same read.
                if (packet.text == u"二"_s)
                    release();
            };
        if (callback == u"onClose")
            f.channel->onClose = [release](const QString &) { release(); };
        f.channel->start();
        f.connection->deliverState(Connection::State::ready);
        // In the onReady row the channel is already deleted and its connection with it, so
        // f.connection must not be touched. In the other rows this one read triggers the packet
        // handlers and then, if the channel still exists, onClose.
        if (watch)
            f.connection->completeReceive(framedTranscript(u"一"_s) + framedTranscript(u"二"_s),
                                          true);
        QVERIFY(!watch);
    }

    void releasedInsideOnClose() {
        Fixture f;
        QPointer<DirectChannel> watch(f.channel.get());
        // The handler calls close(), which clears onClose while it is still running, and then lets
        // the channel go. The reason must still be recorded exactly once.
        f.channel->onClose = [&f](const QString &reason) {
            f.closes.append(reason);
            f.channel->close();
            f.channel.reset();
        };
        f.startReady();
        f.connection->completeReceive(framedTranscript(u"一"_s), true);
        QCOMPARE(f.texts, QStringList{u"一"_s});
        QCOMPARE(f.closes, QStringList{peerGoneText});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!watch);
    }
};

// Creates a QCoreApplication without any GUI, which the posted deletions rely on. The moc output
// is included below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestDirectChannel)
#include "tst_directchannel.moc"
