// The receive road of the channel: reads of up to 16384 bytes -> frames -> packets -> onPacket,
// on a fake connection, so only the channel, the codec and the decoder are measured.
#include "DirectChannel.h"
#include "DirectWire.h"
#include "FakeConnection.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

// Fixes both the stream that readsOf builds and the number of deliveries checked after the run.
constexpr int packetsPerRun = 256;

// Joins all frames into one stream and cuts it without regard to frame boundaries, so frames
// straddle reads as they would on a socket: one with 60,000 characters needs at least four reads
// of 16384 bytes.
QList<QByteArray> readsOf(qsizetype textLength) {
    QByteArray stream;
    for (int i = 0; i < packetsPerRun; ++i) {
        const Packet packet{Packet::currentVersion, Packet::Kind::transcript, QUuid::createUuid(),
                            QString(textLength, QLatin1Char('x')), false};
        stream += DirectWire::frame(packet.encode());
    }
    QList<QByteArray> reads;
    for (qsizetype at = 0; at < stream.size(); at += DirectChannel::maximumReadLength)
        reads.append(stream.mid(at, DirectChannel::maximumReadLength));
    return reads;
}

void receivePath(benchmark::State &state, qsizetype textLength) {
    const QList<QByteArray> reads = readsOf(textLength);
    qsizetype bytesPerRun = 0;
    for (const auto &r : reads)
        bytesPerRun += r.size();

    auto owned = std::make_unique<FakeConnection>();
    // Kept because ownership moves into the channel on the next line; it stays usable while the
    // channel holds the connection.
    FakeConnection *connection = owned.get();
    DirectChannel channel(std::move(owned));
    qint64 delivered = 0;
    channel.onPacket = [&delivered](const Packet &packet) {
        benchmark::DoNotOptimize(packet.text.size());
        ++delivered;
    };
    channel.start();
    connection->deliverState(Connection::State::ready);

    // One channel serves all iterations. Each pass feeds whole frames in total, so it ends on a
    // frame boundary and the next pass starts with nothing left over.
    for (auto _ : state) {
        for (const QByteArray &read : reads)
            connection->completeReceive(read);
    }
    // Ten iterations must deliver 2560 packets; a shortfall or a closed channel turns the result
    // into an error.
    if (delivered != qint64(state.iterations()) * packetsPerRun || channel.isClosed())
        state.SkipWithError("packets lost");
    state.SetBytesProcessed(qint64(state.iterations()) * bytesPerRun);
    state.counters["packets/s"] =
        benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK_CAPTURE(receivePath, text_16B, 16);
BENCHMARK_CAPTURE(receivePath, text_1kB, 1000);
BENCHMARK_CAPTURE(receivePath, text_60kB, 60000);

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
