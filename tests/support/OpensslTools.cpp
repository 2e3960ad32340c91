/*
 * Drives the openssl command line while the test's own event loop keeps turning, so that a TLS
 * server in the same process can answer it. sClient builds the s_client command and runAside
 * gathers what it prints; the certificate cut from that output then goes through runAside again,
 * into openssl x509, for its fingerprint. What went wrong ends up in *problem, which has to point
 * to a string and is left alone on success.
 */
#include "OpensslTools.h"

#include <QProcess>
#include <QTest>

using namespace Qt::StringLiterals;

QByteArray runAside(const QString &program, const QStringList &arguments, const QByteArray &input,
                    const std::function<bool(const QByteArray &)> &enough, QString *problem,
                    int timeoutMs) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray output;
    QObject::connect(&process, &QProcess::readyRead, &process,
                     [&] { output += process.readAll(); });
    process.start(program, arguments);
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::Running; }, 10'000)) {
        *problem = program + u" did not start: "_s + process.errorString();
        return {};
    }
    process.write(input);
    process.closeWriteChannel();
    // Generous for a loaded machine; what was awaited is said when it does not come.
    const bool done = QTest::qWaitFor(
        [&] { return process.state() == QProcess::NotRunning || (enough && enough(output)); },
        timeoutMs);
    // Still running means that enough() held or that the time ran out; in both cases the command
    // is killed and collected.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    output += process.readAll();
    if (!done)
        *problem = program + u" gave no complete answer within %1 s; it printed: "_s.arg(
                                 timeoutMs / 1000) +
                   QString::fromUtf8(output.right(600));
    return output;
}

QString x509Fingerprint(const QSslCertificate &certificate, QString *problem, int timeoutMs) {
    const QByteArray out = runAside(u"openssl"_s, {u"x509"_s, u"-noout"_s, u"-fingerprint"_s,
                                                   u"-sha256"_s},
                                    certificate.toPem(), {}, problem, timeoutMs);
    // "sha256 Fingerprint=3A:F0:…" (the case of the label depends on the version)
    const qsizetype equals = out.indexOf('=');
    // Without a "=" there was no fingerprint line, and the result is a null string.
    return equals < 0 ? QString() : QString::fromLatin1(out.mid(equals + 1).trimmed());
}

SClientSeen sClient(quint16 port, const QByteArray &request, QString *problem,
                    const QString &serverName, int timeoutMs) {
    QStringList arguments{u"s_client"_s, u"-connect"_s, u"127.0.0.1:"_s + QString::number(port)};
    if (!serverName.isEmpty())
        arguments << u"-servername"_s << serverName;
    // The input is closed right after the request; without this flag s_client would quit there,
    // before the page came back.
    arguments << u"-ign_eof"_s;
    SClientSeen seen;
    seen.output = runAside(
        u"openssl"_s, arguments, request,
        [](const QByteArray &out) { return out.contains("</html>"); }, problem, timeoutMs);
    const qsizetype begin = seen.output.indexOf("-----BEGIN CERTIFICATE-----");
    const qsizetype end = seen.output.indexOf("-----END CERTIFICATE-----");
    if (begin >= 0 && end > begin) {
        // The END line is 25 characters long: with begin 100 and end 1300 the slice is 1225 bytes
        // and stops behind its last dash.
        seen.certificate = QSslCertificate(seen.output.mid(begin, end + 25 - begin), QSsl::Pem);
        seen.fingerprint = x509Fingerprint(seen.certificate, problem, timeoutMs);
    }
    return seen;
}
