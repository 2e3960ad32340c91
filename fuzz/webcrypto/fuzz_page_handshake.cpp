// The phone page's handshake messages and protected frames on arbitrary bytes, from either end.
// Byte 0 picks the end; then messages, each one length byte and that many bytes. Nothing may
// crash, and no forged proof or frame may be accepted.
#include "FrameProtector.h"
#include "PageHandshake.h"
#include "PageReady.h"
#include "ReceiverHandshake.h"

#include <QList>

#include <cstdlib>

namespace {
const QUuid receiverId = QUuid::fromString(u"5B0E3C9A-2F4D-4C1E-9A51-3D2B7E8F6A10");
const QByteArray origin = "http://desk.local:47615";

QList<QByteArray> split(QByteArrayView input) {
    QList<QByteArray> out;
    while (!input.isEmpty()) {
        const qsizetype length = std::min<qsizetype>(quint8(input[0]), input.size() - 1);
        out.append(input.sliced(1, length).toByteArray());
        input = input.sliced(1 + length);
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> m = split(input.sliced(1));
    switch (input[0] % 3) {
    case 0: { // the receiver, fed the page's messages
        ReceiverHandshake receiver(receiverId, origin, "desk", false, QByteArray(16, '\x11'));
        if (m.isEmpty())
            return 0;
        const auto request = receiver.read(m[0]);
        if (request == ReceiverHandshake::Request::pair)
            receiver.answerPair("0427", QByteArray(31, '\x05') + '\x01');
        else if (request == ReceiverHandshake::Request::auth)
            receiver.answerAuth(QByteArray(32, '\x07'));
        // Nobody but the holder of the secret makes a page proof.
        if (m.size() > 1 && receiver.finish(m[1]))
            std::abort();
        break;
    }
    case 1: { // the page, fed the receiver's messages
        PageHandshake page(origin);
        if (m.isEmpty() || !page.readHello(m[0]))
            return 0;
        if (m.size() > 1 && !m[1].isEmpty() && m[1][0] & 1) {
            page.auth(receiverId, QByteArray(32, '\x07'));
        } else {
            page.pair(PageProtocol::SecretKind::code, "0427");
            if (m.size() > 1)
                page.readShare(m[1]);
        }
        if (m.size() > 2 && page.readReceiverProof(m[2]))
            std::abort();
        break;
    }
    case 2: { // frames under fixed keys, and the ready they might carry
        FrameProtector protector(QByteArray(32, '\x01'), QByteArray(32, '\x02'));
        for (const QByteArray &frame : m) {
            if (protector.open(frame))
                std::abort();
            PageReady::read(frame);
        }
        break;
    }
    }
    return 0;
}
