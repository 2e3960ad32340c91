/*
 * Runs the receiver binary as a child process and plays the phone against it. The receiver's
 * standard output arrives as JSON lines, which a signal handler parses into a list; waiting
 * methods turn the event loop and move a cursor through that list, so an event passed over once is
 * not offered again. Pairing waits for the code and port, then hands both to the phone, which
 * opens a TLS-PSK connection and trades an authentication packet for a token it can return with.
 */
#include "ReceiverProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>

namespace e2e {

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0, and it gets a last test after the final wait.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs, int intervalMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(intervalMs);
    }
    return true;
}

QProcessEnvironment receiverEnvironment(const QString &home, const QString &language) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    env.remove(u"XDG_SESSION_TYPE"_s);
    env.insert(u"XDG_CONFIG_HOME"_s, home + u"/config"_s);
    env.insert(u"XDG_STATE_HOME"_s, home + u"/state"_s);
    env.insert(u"LANGUAGE"_s, language);
    // Without a runtime folder Qt falls back on one shared by every run (/tmp/runtime-root),
    // where what a receiver leaves would pile up: one of its own, gone with the home.
    if (env.value(u"XDG_RUNTIME_DIR"_s).isEmpty()) {
        const QString runtime = home + u"/runtime"_s;
        // The folder has to exist before its permissions can be set.
        QDir().mkpath(runtime);
        // Owner-only access (0700) is what the XDG base directory specification asks of a runtime
        // folder.
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
    }
    return env;
}

Receiver::Receiver(const QString &home, const QString &store, bool display,
                   const QStringList &extra, bool advertise,
                   const QProcessEnvironment &environment) {
    // Variables are laid down in layers: the base without a desktop, then DISPLAY if wanted, then
    // the caller's, which win over both.
    QProcessEnvironment env = receiverEnvironment(home);
    if (display && qEnvironmentVariableIsSet("DISPLAY"))
        env.insert(u"DISPLAY"_s, qEnvironmentVariable("DISPLAY"));
    // No Wayland session unless the environment argument brings one.
    env.insert(environment);
    m_process.setProcessEnvironment(env);
    m_process.setProgram(QStringLiteral(QUILLCAST_BINARY));
    QStringList arguments{u"--headless"_s, u"--events"_s, u"jsonl"_s, u"--keystore"_s,
                          u"file:"_s + store};
    if (!advertise)
        arguments.append(u"--no-advertise"_s);
    m_process.setArguments(arguments + extra);
    // Standard error stays apart, or log text would land among the JSON lines and break their
    // parsing; whatItSaid() reads it from there.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Connected before start(), so no output can come unheard.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                     [this] { readEvents(); });
    // Returns without waiting; a failed start shows up later, in the waits and in whatItSaid().
    m_process.start();
}

// The body runs before the members go, so output handled during waitForFinished() still finds
// m_buffer and m_events alive.
Receiver::~Receiver() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool Receiver::quit(int timeoutMs) {
    command("quit");
    return m_process.waitForFinished(timeoutMs);
}

// Each event looked at is taken, matching or not. With events A, B, C, waiting for C moves m_next
// to 3, and a later wait for A finds nothing.
std::optional<json> Receiver::waitFor(const std::function<bool(const json &)> &match,
                                      int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        while (m_next < m_events.size()) {
            const json &event = m_events[m_next++];
            if (match(event))
                return event;
        }
        // Tested after the queue is drained, so events already parsed count even when time is up
        // or the process has ended.
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return std::nullopt;
        // Turning the event loop is what lets readEvents() append more.
        QTest::qWait(10);
    }
}

std::optional<json> Receiver::waitForEvent(const char *name, int timeoutMs) {
    return waitFor([name](const json &e) { return e.value("event", "") == name; }, timeoutMs);
}

// Reading standard error empties it, so a second call reports only what came since.
QString Receiver::whatItSaid() {
    QString said;
    // Asked first, because a process that failed to start is also NotRunning.
    if (m_process.error() == QProcess::FailedToStart)
        said = u"the receiver did not start (%1); "_s.arg(m_process.errorString());
    else if (m_process.state() == QProcess::NotRunning)
        said = m_process.exitStatus() == QProcess::CrashExit
                   ? u"the receiver crashed; "_s
                   : u"the receiver ended with status %1; "_s.arg(m_process.exitCode());
    const QByteArray error = m_process.readAllStandardError();
    return said + u"its standard error: "_s +
           (error.isEmpty() ? u"(nothing)"_s : QString::fromUtf8(error.right(1500)));
}

// The two waits follow each other, so this may take twice timeoutMs. problem must not be null, as
// it is written on failure.
std::optional<Receiver::Ready> Receiver::waitUntilReady(QString *problem, int timeoutMs) {
    if (m_ready)
        return m_ready;
    const auto code = waitForEvent("pairingCode", timeoutMs);
    if (!code) {
        *problem = u"no pairing code from the receiver within %1 s; "_s.arg(timeoutMs / 1000) +
                   whatItSaid();
        return std::nullopt;
    }
    // The code has to be printed before this event: a "listening" ahead of it was already passed
    // over by the wait above.
    const auto listening = waitForEvent("listening", timeoutMs);
    if (!listening) {
        *problem = u"the receiver showed its code but did not listen within %1 s; "_s.arg(
                       timeoutMs / 1000) +
                   whatItSaid();
        return std::nullopt;
    }
    m_ready = Ready{str((*code)["code"]), (*listening)["port"].get<quint16>(),
                    QString::fromStdString(listening->value("service", std::string())),
                    *listening};
    return m_ready;
}

// The Ready is remembered, so pairing again uses the first code and port.
bool Receiver::pair(Phone &phone, QString *problem, const PairOptions &options) {
    const std::optional<Ready> ready = waitUntilReady(problem, options.timeoutMs);
    if (!ready)
        return false;
    if (options.requestAccess)
        command("request-access");
    // Takes the welcome when the caller wants none, since authenticate() writes through the
    // pointer unchecked.
    PairingWelcome welcome;
    if (phone.pairByCode(ready->port, ready->code, options.welcome ? options.welcome : &welcome))
        return true;
    *problem = u"pairing with the code shown on port %1 failed: "_s.arg(ready->port) +
               (phone.client.errorString().isEmpty() ? u"no welcome came back"_s
                                                     : phone.client.errorString()) +
               u"; "_s + whatItSaid();
    return false;
}

// Output comes in arbitrary pieces. Of one whole line and half of the next, the first becomes an
// event and the half stays in m_buffer until its newline arrives.
void Receiver::readEvents() {
    m_buffer += m_process.readAllStandardOutput();
    qsizetype newline;
    while ((newline = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(newline);
        m_buffer.remove(0, newline + 1);
        m_events.append(json::parse(line.toStdString()));
    }
}

// The code serves twice: as the secret of the TLS key "pair", and again inside the hello.
bool Phone::pairByCode(quint16 port, const QString &code, PairingWelcome *welcome) {
    if (!client.connectTo(port, u"pair"_s, code))
        return false;
    return authenticate(PairingHello{identity, code, std::nullopt}, welcome);
}

// token must be set, by an earlier pairing or by the test.
bool Phone::returnWithToken(quint16 port, PairingWelcome *welcome) {
    if (!client.connectTo(port, Uuid::text(identity), *token))
        return false;
    return authenticate(PairingHello{identity, std::nullopt, token}, welcome);
}

bool Phone::authenticate(const PairingHello &hello, PairingWelcome *welcome) {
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
    // Kept for returnWithToken(), replacing the one used before.
    token = welcome->token;
    return true;
}

// Takes the next packet as the answer without comparing ids, so no earlier answer may be left
// unread.
std::optional<Packet> Phone::send(const Packet &packet) {
    client.sendPacket(packet.encode());
    const auto answer = client.readPacket();
    if (!answer)
        return std::nullopt;
    return Packet::decode(*answer);
}

std::optional<Packet> Phone::sendUntil(const Packet &packet,
                                       const std::function<bool(const Packet &)> &done,
                                       int timeoutMs) {
    std::optional<Packet> receipt;
    waitUntil([&] {
        receipt = send(packet);
        return receipt && done(*receipt);
    }, timeoutMs);
    // May be a receipt that was not done when time ran out; the caller has to check it.
    return receipt;
}

std::optional<Packet> Phone::sendUntilAccepted(const Packet &packet, int timeoutMs) {
    return sendUntil(packet, [](const Packet &receipt) { return receipt.success; }, timeoutMs);
}

} // namespace e2e
