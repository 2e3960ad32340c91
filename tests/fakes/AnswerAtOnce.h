#pragma once

#include "PeerLink.h"

#include <utility>

// An input handler that answers every packet at once with what answer returns.
template <typename Answer>
PeerLink::InputHandler answerAtOnce(Answer answer) {
    return [answer = std::move(answer)](const Packet &packet, PeerLink::InputReply reply) mutable {
        reply(answer(packet));
    };
}
