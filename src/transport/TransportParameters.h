#pragma once

#include <QByteArray>
#include <QList>

// One pre-shared key as the TLS layer takes it.
struct PreSharedKey {
    QByteArray identity; // UTF-8 of the identity text, unhashed
    QByteArray key;      // 32 bytes
    friend bool operator==(const PreSharedKey &, const PreSharedKey &) = default;
};

// Everything that the listener's back end needs to know about TLS and TCP.
struct TransportParameters {
    quint16 minimumTlsVersion = 0x0303; // TLS 1.2
    quint16 maximumTlsVersion = 0x0303;
    QList<quint16> cipherSuites;       // IANA values; 0x00A8 = TLS_PSK_WITH_AES_128_GCM_SHA256
    QList<PreSharedKey> preSharedKeys; // in order
    bool noDelay = true;
    bool keepAlive = true;
    int keepAliveIdleSeconds = 10;
    int keepAliveIntervalSeconds = 3;
    int keepAliveCount = 3;
    bool includePeerToPeer = true;
    // From acceptance: a peer that has sent no ClientHello, or not finished its TLS handshake,
    // by then is closed. A phone does both within a round trip or two.
    double clientHelloTimeoutSeconds = 5.0;
    double tlsHandshakeTimeoutSeconds = 10.0;
    friend bool operator==(const TransportParameters &, const TransportParameters &) = default;
};
