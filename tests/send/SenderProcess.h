#pragma once

// quillcast-send as a process of its own, with its own settings and key store, for the
// end-to-end tests.

#include <QProcess>
#include <QTcpServer>
#include <QTest>

namespace e2e {

struct SenderRun {
    int exitCode = -1;
    QString out;
    QString err;
};

class Sender {
public:
    Sender(const QString &home, const QString &store)
        : m_home(home)
        , m_store(store) {}

    // Runs quillcast-send with the arguments (and --keystore), feeding input on standard
    // input. Waits with the event loop running, so that servers of the test keep working.
    SenderRun run(const QStringList &arguments, const QByteArray &input = {},
                  int timeoutMs = 30000) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_home + QStringLiteral("/state"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("zh_CN"));
        process.setProcessEnvironment(env);
        process.setProgram(QStringLiteral(QUILLCAST_SEND_BINARY));
        process.setArguments(arguments + QStringList{QStringLiteral("--keystore"),
                                                     QStringLiteral("file:") + m_store});
        process.start();
        SenderRun result;
        if (!process.waitForStarted(5000))
            return result;
        process.write(input);
        process.closeWriteChannel();
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
            process.kill();
            process.waitForFinished(5000);
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    const QString &store() const { return m_store; }

private:
    QString m_home;
    QString m_store;
};

// A port that was free a moment ago, for a receiver started with --port.
inline quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace e2e
