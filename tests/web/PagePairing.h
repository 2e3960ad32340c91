#pragma once

// The page's side of pairing, over any client that gives the receiver's next message (next())
// and sends one (send()): the tests' WebSocket page and the page that reads only when it wants.

#include "FrameProtector.h"
#include "PageHandshake.h"
#include "PageProtocol.h"

#include <QByteArray>

#include <optional>

namespace page {

// True once the receiver's proof was right and the page's proof is sent; protector then seals
// and opens the page's frames.
template <typename Client>
bool pairOver(Client &client, PageHandshake &handshake, FrameProtector &protector,
              PageProtocol::SecretKind kind, const QByteArray &secret) {
    if (!handshake.readHello(client.next()))
        return false;
    client.send(handshake.pair(kind, secret));
    if (!handshake.readShare(client.next()))
        return false;
    const std::optional<QByteArray> proof = handshake.readReceiverProof(client.next());
    if (!proof)
        return false;
    client.send(*proof);
    protector = handshake.takeProtector();
    return true;
}

} // namespace page
