#pragma once

// The built receiver as a process of its own (`quillcast --headless --events jsonl`), and a
// phone that talks to it over loopback, for the end-to-end tests.

#include "Packet.h"
#include "PairingRecords.h"
#include "PskTestClient.h"
#include "Uuid.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace e2e {

using namespace Qt::StringLiterals;
using json = nlohmann::json;

inline QString str(const json &value) {
    return QString::fromStdString(value.get<std::string>());
}

// Runs the event loop until condition holds; false once timeoutMs have passed without.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000,
               int intervalMs = 20);

struct Phone;

// The environment of a receiver started by a test: settings and state of its own under home
// (and its runtime folder, where the test's environment names none), no desktop (neither X11
// nor Wayland) and the interface in the given language.
QProcessEnvironment receiverEnvironment(const QString &home, const QString &language = u"zh_CN"_s);

// `quillcast --headless --events jsonl` in its own process, with its own settings and store.
class Receiver {
public:
    // Without display, the receiver has no desktop at all; with it, it runs on the desktop that
    // DISPLAY names. extra: more arguments; advertise: announce it with DNS-SD (against
    // whatever system bus the environment names); environment: more variables.
    Receiver(const QString &home, const QString &store, bool display = false,
             const QStringList &extra = {}, bool advertise = false,
             const QProcessEnvironment &environment = {});
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    void command(const QByteArray &line) { m_process.write(line + '\n'); }
    // Asks it to quit on its standard input; false when it has not ended within timeoutMs.
    bool quit(int timeoutMs = 10000);

    // The next event (after those already taken) that matches; nullopt on time-out.
    std::optional<json> waitFor(const std::function<bool(const json &)> &match,
                                int timeoutMs = 10000);
    std::optional<json> waitForEvent(const char *name, int timeoutMs = 10000);

    // What a phone needs to pair: the code shown and the port listened on.
    struct Ready {
        QString code;
        quint16 port = 0;
        QString service; // the DNS-SD instance name, which carries the receiver's identity
        json listening;  // the whole event
    };
    // Waits for the pairing code, then for the listening port (each within timeoutMs), once;
    // later calls give the same. nullopt with what did not come and the receiver's standard
    // error in *problem.
    std::optional<Ready> waitUntilReady(QString *problem, int timeoutMs = 10000);

    struct PairOptions {
        // Switch the desktop's accessibility on first, as the user would at the prompt.
        bool requestAccess = false;
        PairingWelcome *welcome = nullptr;
        int timeoutMs = 10000;
    };
    // Waits until ready and pairs phone with the code shown; false with why in *problem.
    bool pair(Phone &phone, QString *problem, const PairOptions &options);
    bool pair(Phone &phone, QString *problem) { return pair(phone, problem, PairOptions{}); }
    quint16 port() const { return m_ready ? m_ready->port : 0; }

    // Every event so far, taken or not.
    const QList<json> &events() const { return m_events; }
    qsizetype mark() const { return m_events.size(); }
    QProcess &process() { return m_process; }

    // "the receiver's standard error: …" (its last lines), or that it ended, for messages.
    QString whatItSaid();

private:
    void readEvents();

    QProcess m_process;
    QByteArray m_buffer;
    QList<json> m_events;
    qsizetype m_next = 0;
    std::optional<Ready> m_ready;
};

// The phone's side of one connection.
struct Phone {
    QUuid identity = QUuid::createUuid();
    std::optional<QString> token;
    PskTestClient client;

    bool pairByCode(quint16 port, const QString &code, PairingWelcome *welcome);
    bool returnWithToken(quint16 port, PairingWelcome *welcome);
    bool authenticate(const PairingHello &hello, PairingWelcome *welcome);
    std::optional<Packet> send(const Packet &packet);
    // Sends the packet again and again until its receipt is done (a text the receiver refused
    // is not recorded, so the same packet may simply go again, as the user would send it);
    // the last receipt, nullopt when none came.
    std::optional<Packet> sendUntil(const Packet &packet,
                                    const std::function<bool(const Packet &)> &done,
                                    int timeoutMs = 10000);
    // Until a receipt says it went in (the receiver may not have seen the focus land yet).
    std::optional<Packet> sendUntilAccepted(const Packet &packet, int timeoutMs = 10000);
};

// A receipt for a failure message: its text, or that none came.
inline QString said(const std::optional<Packet> &receipt) {
    return receipt ? (receipt->success ? u"success: "_s : u"refused: "_s) + receipt->text
                   : u"no receipt"_s;
}

inline Packet transcript(const QString &text, QUuid id = QUuid::createUuid()) {
    return Packet{.kind = Packet::Kind::transcript, .id = id, .text = text};
}

inline bool isStatus(const json &e, const char *source, const QString &text) {
    return e.value("event", "") == "status" && e.value("source", "") == source &&
           str(e["text"]) == text;
}

} // namespace e2e
