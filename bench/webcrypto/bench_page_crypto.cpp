// What the phone page's cryptography costs the receiver: a whole pairing and a whole return
// (both ends, so half of it is the page's share, done here in C++), and sealing plus opening one
// frame that carries a transcript packet of 100 and of 64,000 characters.
#include "FrameProtector.h"
#include "Packet.h"
#include "PageHandshake.h"
#include "PageReady.h"
#include "ReceiverHandshake.h"

#include <benchmark/benchmark.h>

namespace {

const QUuid receiverId = QUuid::fromString(u"5B0E3C9A-2F4D-4C1E-9A51-3D2B7E8F6A10");
const QByteArray origin = "http://desk.local:47615";

void pairing(benchmark::State &state) {
    for (auto _ : state) {
        ReceiverHandshake receiver(receiverId, origin, "desk", false);
        PageHandshake page(origin);
        page.readHello(receiver.hello());
        receiver.read(page.pair(PageProtocol::SecretKind::code, "0427"));
        const auto answer = receiver.answerPair("0427");
        page.readShare(answer->first);
        const bool ok = receiver.finish(*page.readReceiverProof(answer->second));
        benchmark::DoNotOptimize(ok);
    }
}

void returning(benchmark::State &state) {
    const QUuid device = QUuid::createUuid();
    const QByteArray key(32, '\x07');
    for (auto _ : state) {
        ReceiverHandshake receiver(receiverId, origin, "desk", false);
        PageHandshake page(origin);
        page.readHello(receiver.hello());
        receiver.read(page.auth(device, key));
        const bool ok = receiver.finish(*page.readReceiverProof(receiver.answerAuth(key)));
        benchmark::DoNotOptimize(ok);
    }
}

void frame(benchmark::State &state) {
    const Packet packet{.kind = Packet::Kind::transcript, .text = QString(state.range(0), QChar(u'a'))};
    const QByteArray plaintext = pagePacketPlaintext(packet.encode());
    FrameProtector page(QByteArray(32, '\x01'), QByteArray(32, '\x02'));
    FrameProtector receiver(QByteArray(32, '\x02'), QByteArray(32, '\x01'));
    for (auto _ : state) {
        auto opened = receiver.open(page.seal(plaintext));
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(state.iterations() * plaintext.size());
}

} // namespace

BENCHMARK(pairing)->Unit(benchmark::kMicrosecond);
BENCHMARK(returning)->Unit(benchmark::kMicrosecond);
BENCHMARK(frame)->Arg(100)->Arg(64000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
