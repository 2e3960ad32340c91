#pragma once

#include <QtGlobal>

// The fixed values of the phone page's protocol (docs/protocol.md, "The phone page").
namespace PageProtocol {

inline constexpr quint8 version = 0x01;

// Type byte of each handshake message.
enum class Message : quint8 {
    hello = 0x01,
    pair = 0x02,
    share = 0x03,
    auth = 0x04,
    receiverProof = 0x05,
    pageProof = 0x06,
};

enum class SecretKind : quint8 {
    link = 0x01, // the 16 bytes in the QR address's fragment
    code = 0x02, // the four digits shown for the page
};

// Type byte of a protected plaintext.
enum class Plaintext : quint8 {
    packet = 0x01,
    ready = 0x02,
};

inline constexpr qsizetype nonceLength = 16;
inline constexpr qsizetype pointLength = 32;
inline constexpr qsizetype proofLength = 32;
inline constexpr qsizetype keyLength = 32;
inline constexpr qsizetype linkSecretLength = 16;
inline constexpr qsizetype tagLength = 16;

inline constexpr qsizetype helloMinimumLength = 35;
inline constexpr qsizetype maximumNameLength = 255;
inline constexpr qsizetype pairLength = 51;
inline constexpr qsizetype shareLength = 33;
inline constexpr qsizetype authLength = 34;
inline constexpr qsizetype proofMessageLength = 33;
inline constexpr qsizetype maximumPlaintextLength = 96001;
inline constexpr qsizetype maximumFrameLength = maximumPlaintextLength + tagLength;

inline constexpr quint8 helloFlagLocked = 0x01;

// WebSocket close codes.
enum Close : quint16 {
    normal = 1000,
    goingAway = 1001,
    policyViolated = 1008,
    tooBig = 1009,
    internalError = 1011,
    badMessage = 4000,
    pairingLocked = 4001,
    wrongCode = 4002,
    unknownDevice = 4003,
    notAuthenticated = 4004,
    frameRefused = 4005,
    otherPhoneConnected = 4006,
    forgotten = 4007,
    timeout = 4008,
    replaced = 4009,
    secretRefreshed = 4010,
};

// The short ASCII reason sent with a close code.
const char *closeReason(Close code);

} // namespace PageProtocol
