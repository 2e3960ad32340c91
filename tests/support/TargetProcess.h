#pragma once

// A test target application as its own process, driven by line commands on its standard input
// and answering on its standard output: "ready …" once started, "dump" answered with one JSON
// object of its fields, and commands of its own ("focus NAME" → "focused NAME").

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace e2e {

class TargetProcess {
public:
    bool start(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               int readyTimeoutMs = 20000) {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
        return m_process.waitForStarted() && expect("ready ", readyTimeoutMs);
    }
    ~TargetProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            if (!m_process.waitForFinished(3000))
                m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    qint64 processId() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }
    // Sends a command and waits for the line that starts with answer.
    bool command(const QByteArray &line, const QByteArray &answer) {
        m_process.write(line + '\n');
        return expect(answer);
    }
    // Sends a command and returns the line of its answer (empty when none came).
    QByteArray answer(const QByteArray &line, const QByteArray &prefix) {
        m_process.write(line + '\n');
        QByteArray reply;
        return expect(prefix, 10000, &reply) ? reply.trimmed() : QByteArray();
    }
    bool focus(const QByteArray &field) { return command("focus " + field, "focused " + field); }
    QString field(const QString &name) {
        m_process.write("dump\n");
        QByteArray reply;
        if (!expect("{", 10000, &reply))
            return QStringLiteral("<no answer>");
        return QJsonDocument::fromJson(reply).object().value(name).toString();
    }

private:
    bool expect(const QByteArray &prefix, int timeoutMs = 10000, QByteArray *line = nullptr) {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            m_output += m_process.readAllStandardOutput();
            const qsizetype at = m_output.indexOf(prefix);
            const qsizetype end = at < 0 ? -1 : m_output.indexOf('\n', at);
            if (end >= 0) {
                if (line)
                    *line = m_output.mid(at, end - at);
                m_output.remove(0, end + 1);
                return true;
            }
            if (deadline.hasExpired())
                return false;
            QTest::qWait(20);
        }
    }

    QProcess m_process;
    QByteArray m_output;
};

// The Qt test application (tests/x11/X11TargetApp.cpp) on the X11 desktop, with its
// accessibility on: a line field, a multi-line field and a password field among others.
class QtTarget : public TargetProcess {
public:
    bool start(int readyTimeoutMs = 20000);
};

} // namespace e2e
