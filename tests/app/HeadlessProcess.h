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

// `quillcast --headless --events jsonl` in its own process, with its own settings and store.
class Receiver {
public:
    // Without display, the receiver has no desktop at all; with it, it runs on the desktop that
    // DISPLAY names. extra: more arguments; advertise: announce it with DNS-SD (against
    // whatever system bus the environment names); environment: more variables.
    Receiver(const QString &home, const QString &store, bool display = false,
             const QStringList &extra = {}, bool advertise = false,
             const QProcessEnvironment &environment = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!display)
            env.remove(u"DISPLAY"_s);
        // No Wayland session unless the environment argument brings one.
        env.remove(u"WAYLAND_DISPLAY"_s);
        env.remove(u"XDG_SESSION_TYPE"_s);
        env.insert(u"XDG_CONFIG_HOME"_s, home + u"/config"_s);
        env.insert(u"XDG_STATE_HOME"_s, home + u"/state"_s);
        env.insert(u"LANGUAGE"_s, u"zh_CN"_s);
        env.insert(environment);
        m_process.setProcessEnvironment(env);
        m_process.setProgram(QStringLiteral(QUILLCAST_BINARY));
        QStringList arguments{u"--headless"_s, u"--events"_s, u"jsonl"_s, u"--keystore"_s,
                              u"file:"_s + store};
        if (!advertise)
            arguments.append(u"--no-advertise"_s);
        m_process.setArguments(arguments + extra);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { readEvents(); });
        m_process.start();
    }

    ~Receiver() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void command(const QByteArray &line) { m_process.write(line + '\n'); }

    // The next event (after those already taken) that matches; nullopt on time-out.
    std::optional<json> waitFor(const std::function<bool(const json &)> &match,
                                int timeoutMs = 10000) {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (m_next < m_events.size()) {
                const json &event = m_events[m_next++];
                if (match(event))
                    return event;
            }
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return std::nullopt;
            QTest::qWait(10);
        }
    }

    std::optional<json> waitForEvent(const char *name, int timeoutMs = 10000) {
        return waitFor([name](const json &e) { return e.value("event", "") == name; }, timeoutMs);
    }

    // Every event so far, taken or not.
    const QList<json> &events() const { return m_events; }
    qsizetype mark() const { return m_events.size(); }
    QProcess &process() { return m_process; }

private:
    void readEvents() {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(newline);
            m_buffer.remove(0, newline + 1);
            m_events.append(json::parse(line.toStdString()));
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    QList<json> m_events;
    qsizetype m_next = 0;
};

// The phone's side of one connection.
struct Phone {
    QUuid identity = QUuid::createUuid();
    std::optional<QString> token;
    PskTestClient client;

    bool pairByCode(quint16 port, const QString &code, PairingWelcome *welcome) {
        if (!client.connectTo(port, u"pair"_s, code))
            return false;
        return authenticate(PairingHello{identity, code, std::nullopt}, welcome);
    }

    bool returnWithToken(quint16 port, PairingWelcome *welcome) {
        if (!client.connectTo(port, Uuid::text(identity), *token))
            return false;
        return authenticate(PairingHello{identity, std::nullopt, token}, welcome);
    }

    bool authenticate(const PairingHello &hello, PairingWelcome *welcome) {
        const Packet packet{.kind = Packet::Kind::authenticate,
                            .text = QString::fromUtf8(hello.encode())};
        client.sendPacket(packet.encode());
        const auto answer = client.readPacket();
        if (!answer)
            return false;
        const Packet reply = Packet::decode(*answer);
        if (reply.kind != Packet::Kind::authenticated)
            return false;
        *welcome = PairingWelcome::decode(reply.text.toUtf8());
        token = welcome->token;
        return true;
    }

    std::optional<Packet> send(const Packet &packet) {
        client.sendPacket(packet.encode());
        const auto answer = client.readPacket();
        if (!answer)
            return std::nullopt;
        return Packet::decode(*answer);
    }
};

inline Packet transcript(const QString &text, QUuid id = QUuid::createUuid()) {
    return Packet{.kind = Packet::Kind::transcript, .id = id, .text = text};
}

inline bool isStatus(const json &e, const char *source, const QString &text) {
    return e.value("event", "") == "status" && e.value("source", "") == source &&
           str(e["text"]) == text;
}

} // namespace e2e
