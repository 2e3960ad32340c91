#pragma once

// The openssl command line as the tests' independent view of a TLS server: what s_client sees
// of it, and certificates' fingerprints as `openssl x509` computes them.

#include <QByteArray>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <functional>

// Runs a command without blocking the event loop, which may be serving it: input is written
// and closed; the command is ended once enough(output) holds or timeoutMs have passed. Its
// standard output and error merged; on failure, what went wrong (with its last output) in
// *problem.
QByteArray runAside(const QString &program, const QStringList &arguments, const QByteArray &input,
                    const std::function<bool(const QByteArray &)> &enough, QString *problem,
                    int timeoutMs = 30'000);

// What openssl s_client saw of a server: all that it printed, the certificate, and that
// certificate's fingerprint ("3A:F0:…", SHA-256) as `openssl x509` gives it.
struct SClientSeen {
    QByteArray output;
    QSslCertificate certificate;
    QString fingerprint;
};

// An HTTPS request through openssl s_client to 127.0.0.1:port (with the server name, when one
// is given), ended once the page has come back.
SClientSeen sClient(quint16 port, const QByteArray &request, QString *problem,
                    const QString &serverName = {}, int timeoutMs = 30'000);

QString x509Fingerprint(const QSslCertificate &certificate, QString *problem,
                        int timeoutMs = 30'000);
