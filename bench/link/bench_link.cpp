// The road from a received frame to its receipt inside the receiver: channel, link, model,
// and back out as a framed receipt. Fakes stand in for the network and the desktop, so what is
// measured is the receiver's own work per text.

#include "DirectWire.h"
#include "FakeConnection.h"
#include "FakeReceiver.h"
#include "PairingRecords.h"
#include "PeerLink.h"
#include "ReceiverModel.h"
#include "TextInjector.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace Qt::StringLiterals;

namespace {

struct Road : FakeReceiver {
    FakeConnection *connection = nullptr;

    explicit Road(bool automatic) {
        model->setAutomaticInput(automatic);
        // A phone pairs by code, as in the field.
        connection = new FakeConnection;
        listeners.latest()->offer(std::unique_ptr<Connection>(connection));
        connection->deliverState(Connection::State::ready);
        const Packet hello{
            .kind = Packet::Kind::authenticate,
            .text = QString::fromUtf8(
                PairingHello{QUuid::createUuid(), model->link().pairingCode(), {}}.encode())};
        connection->completeReceive(DirectWire::frame(hello.encode()));
        if (!model->link().authenticated())
            std::abort();
        connection->sends.clear();
    }
};

QList<QByteArray> frames(int count, int textBytes) {
    QList<QByteArray> out;
    for (int i = 0; i < count; ++i) {
        const Packet packet{.kind = Packet::Kind::transcript,
                            .text = QString(textBytes, u'a') + QString::number(i)};
        out.append(DirectWire::frame(packet.encode()));
    }
    return out;
}

void run(benchmark::State &state, bool automatic) {
    Road road(automatic);
    const QList<QByteArray> input = frames(512, int(state.range(0)));
    qsizetype next = 0;
    for (auto _ : state) {
        road.connection->completeReceive(input[next]);
        next = (next + 1) % input.size();
        if (road.connection->sends.size() != 1)
            std::abort();
        road.connection->sends.clear();
        road.desktop.log.clear();
        road.desktop.pasteboard.strings.clear();
        road.desktop.pasteboard.extraFormats.clear();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * input.first().size());
}

// Manual mode: the text goes to the received list and the receipt goes back.
void BM_FrameToReceipt_Manual(benchmark::State &state) {
    run(state, false);
}
// Automatic input: focus inspection, clipboard save and write, the paste chord, the receipt.
void BM_FrameToReceipt_Paste(benchmark::State &state) {
    run(state, true);
}

} // namespace

BENCHMARK(BM_FrameToReceipt_Manual)->Arg(16)->Arg(1024)->Arg(60000);
BENCHMARK(BM_FrameToReceipt_Paste)->Arg(16)->Arg(1024)->Arg(60000);

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
