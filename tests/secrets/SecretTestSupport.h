/*
 * Runs child processes for the secret-store tests and collects what they print. Each helper goes
 * through run, which blocks until the child ends or its time is up and returns a Run; the others
 * only choose the program and arguments or interpret the output. A failed start is not thrown but
 * shows in the Run's fields.
 */
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>

// Helpers of the secret-store integration tests: child processes and the keyring's own tools.
namespace SecretTest {

using namespace Qt::StringLiterals;

// The initial values stand for a program that did not start: exit code -1 and finished false.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    qint64 elapsedMs = 0;
    bool finished = false;
    // key=value lines of the probe's output
    QHash<QString, QString> values() const {
        QHash<QString, QString> result;
        for (const QByteArray &line : out.split('\n')) {
            // Splits at the first '=', so "a=b=c" gives key a and value b=c. Lines without a key
            // are skipped, and a repeated key keeps its last value.
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                result.insert(QString::fromUtf8(line.left(eq)),
                              QString::fromUtf8(line.mid(eq + 1)));
        }
        return result;
    }
};

inline Run run(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               const QByteArray &input = {}, int timeoutMs = 30000) {
    QProcess process;
    process.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted(5000))
        return result;
    if (!input.isEmpty())
        process.write(input);
    // Without this, a child that reads its input to the end would wait until the timeout.
    process.closeWriteChannel();
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        // Killed and waited for, so the output so far can still be read; finished stays false to
        // mark the timeout.
        process.kill();
        process.waitForFinished(5000);
    }
    result.elapsedMs = clock.elapsed();
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

inline Run
probe(const QStringList &arguments,
      const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) {
    // QC_SECRET_PROBE must be defined by the build as a string literal.
    return run(QStringLiteral(QC_SECRET_PROBE), arguments, environment);
}

// The item as secret-tool finds it.
inline Run lookup(const QString &account = u"receiver"_s) {
    return run(u"secret-tool"_s,
               {u"lookup"_s, u"service"_s, u"com.lanternpost.pairing.v1"_s, u"account"_s, account});
}

// How many items secret-tool finds for the account, locked or not.
inline int itemCount(const QString &account = u"receiver"_s) {
    const Run found =
        run(u"secret-tool"_s, {u"search"_s, u"--all"_s, u"service"_s,
                               u"com.lanternpost.pairing.v1"_s, u"account"_s, account});
    // Counts lines beginning with "[/". The first line has no newline before it, so it is added
    // separately. A search that could not run also gives 0.
    return int(found.out.count("\n[/") + (found.out.startsWith("[/") ? 1 : 0));
}

inline bool lockLoginCollection() {
    const Run locked =
        run(u"gdbus"_s, {u"call"_s, u"--session"_s, u"--dest"_s, u"org.freedesktop.secrets"_s,
                         u"--object-path"_s, u"/org/freedesktop/secrets"_s, u"--method"_s,
                         u"org.freedesktop.Secret.Service.Lock"_s,
                         u"['/org/freedesktop/secrets/collection/login']"_s});
    // The call can succeed without locking anything, so the reply must also name the collection.
    return locked.exitCode == 0 && locked.out.contains("/collection/login");
}

} // namespace SecretTest
