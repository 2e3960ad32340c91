// The receiver's half of the phone page's handshake and traffic, over standard input and
// output, for the page's own script to talk to under Node (web/test/interop.test.js).
//
//   page_crypto_peer --origin O --receiver UUID --name N [--code DDDD] [--link HEX]
//                    [--device UUID --key HEX] [--locked]
// In:   recv HEX     a WebSocket message from the page
//       reflect      send the page's last message back to it
// Out:  send HEX     a WebSocket message to the page
//       attempt +1 | attempt -1, paired UUID KEYHEX, authenticated UUID, plain HEX, close CODE
// Every text or key packet is answered with a receipt "ok" of the same id.
#include "Packet.h"
#include "PageReady.h"
#include "ReceiverHandshake.h"
#include "Uuid.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

using namespace Qt::StringLiterals;

namespace {

void say(const std::string &line) {
    std::cout << line << '\n' << std::flush;
}

void send(const QByteArray &message) {
    say("send " + message.toHex().toStdString());
}

int closeWith(quint16 code) {
    say("close " + std::to_string(code));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> options;
    bool locked = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--locked")
            locked = true;
        else if (i + 1 < argc)
            options[arg] = argv[++i];
    }
    const QUuid receiverId = QUuid::fromString(QString::fromStdString(options["--receiver"]));
    const QByteArray origin = QByteArray::fromStdString(options["--origin"]);
    ReceiverHandshake handshake(receiverId, origin, QByteArray::fromStdString(options["--name"]), locked);
    send(handshake.hello());

    FrameProtector protector;
    bool pairing = false;
    bool answered = false;
    QByteArray last;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "reflect") {
            send(last);
            continue;
        }
        if (line.rfind("recv ", 0) != 0)
            return closeWith(PageProtocol::badMessage);
        last = QByteArray::fromHex(QByteArray::fromStdString(line.substr(5)));

        if (protector.isValid()) {
            const auto plaintext = protector.open(last);
            if (!plaintext)
                return closeWith(PageProtocol::frameRefused);
            say("plain " + plaintext->toHex().toStdString());
            if (plaintext->isEmpty() || quint8(plaintext->at(0)) != quint8(PageProtocol::Plaintext::packet))
                return closeWith(PageProtocol::badMessage);
            Packet packet;
            try {
                packet = Packet::decode(QByteArrayView(*plaintext).sliced(1));
            } catch (...) {
                return closeWith(PageProtocol::badMessage);
            }
            if (packet.kind == Packet::Kind::transcript || packet.kind == Packet::Kind::key) {
                const Packet receipt{1, Packet::Kind::receipt, packet.id, u"ok"_s, true};
                send(protector.seal(pagePacketPlaintext(receipt.encode())));
            }
            continue;
        }

        if (!answered) {
            answered = true;
            const auto request = handshake.read(last);
            if (!request)
                return closeWith(handshake.failure());
            if (*request == ReceiverHandshake::Request::pair) {
                if (locked)
                    return closeWith(PageProtocol::pairingLocked);
                const QByteArray secret =
                    handshake.secretKind() == PageProtocol::SecretKind::code
                        ? QByteArray::fromStdString(options["--code"])
                        : QByteArray::fromHex(QByteArray::fromStdString(options["--link"]));
                const auto answer = handshake.answerPair(secret);
                if (!answer)
                    return closeWith(handshake.failure());
                pairing = true;
                say("attempt +1");
                send(answer->first);
                send(answer->second);
            } else {
                if (Uuid::text(handshake.device()).toStdString() != options["--device"])
                    return closeWith(PageProtocol::unknownDevice);
                send(handshake.answerAuth(QByteArray::fromHex(QByteArray::fromStdString(options["--key"]))));
            }
            continue;
        }
        if (!handshake.finish(last))
            return closeWith(handshake.failure());
        protector = handshake.takeProtector();
        PageReady ready{receiverId, u"desk"_s, u"0.1.0"_s, handshake.device(), u"Node · test"_s, {}};
        if (pairing) {
            say("attempt -1");
            ready.device = QUuid::createUuid();
            ready.key = PageCrypto::randomBytes(PageProtocol::keyLength);
            say("paired " + Uuid::text(ready.device).toStdString() + ' ' + ready.key.toHex().toStdString());
        } else {
            say("authenticated " + Uuid::text(ready.device).toStdString());
        }
        send(protector.seal(ready.plaintext()));
    }
    return 0;
}
