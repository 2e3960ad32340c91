#pragma once

// The Wayland clipboard as another client sees it, for the tests: every read is bounded, and
// what was seen is kept for the failure message.

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QTest>

#include <signal.h>
#include <unistd.h>

namespace wayland_clipboard {

using namespace Qt::StringLiterals;

struct Read {
    bool finished = false; // wl-paste ended within its bound
    int exitCode = -1;
    QByteArray text;
    QByteArray error;

    bool holds(const QByteArray &expected) const {
        return finished && exitCode == 0 && text == expected;
    }
    QString describe() const {
        if (!finished)
            return u"wl-paste did not end within its bound (the owner did not answer)"_s;
        if (exitCode != 0)
            return u"wl-paste failed (%1): %2"_s.arg(exitCode).arg(
                QString::fromUtf8(error.trimmed()));
        return u"the clipboard held \"%1\""_s.arg(QString::fromUtf8(text));
    }
};

// wl-paste forks a cat that reads the owner's pipe: it runs in a group of its own, and the
// whole group goes when the bound is reached, so that no reader is left behind.
inline Read runPaste(const QStringList &arguments, int boundMs) {
    QProcess paste;
    paste.setStandardInputFile(QProcess::nullDevice());
    paste.setChildProcessModifier([] { ::setpgid(0, 0); });
    paste.start(u"wl-paste"_s, arguments);
    Read read;
    if (!paste.waitForStarted(boundMs)) {
        read.finished = true;
        read.error = paste.errorString().toUtf8();
        return read;
    }
    if (!paste.waitForFinished(boundMs)) {
        ::kill(-pid_t(paste.processId()), SIGKILL);
        paste.waitForFinished(1000);
        read.text = paste.readAllStandardOutput();
        return read;
    }
    read.finished = true;
    read.exitCode = paste.exitStatus() == QProcess::NormalExit ? paste.exitCode() : -1;
    read.text = paste.readAllStandardOutput();
    read.error = paste.readAllStandardError();
    return read;
}

inline Read read(int boundMs = 3000) {
    return runPaste({u"--no-newline"_s}, boundMs);
}

// Reads until the clipboard holds the text or the time is up; reads seldom (each read on a
// compositor without data-control takes the focus for a moment). On failure, *seen says what
// the last read found and which types were offered.
inline bool waitFor(const QByteArray &expected, int timeoutMs, QString *seen,
                    int intervalMs = 400) {
    QDeadlineTimer deadline(timeoutMs);
    Read last;
    int unanswered = 0;
    for (;;) {
        last = read();
        if (last.holds(expected))
            return true;
        if (!last.finished)
            ++unanswered;
        if (deadline.hasExpired())
            break;
        QTest::qWait(intervalMs);
    }
    if (seen) {
        const Read types = runPaste({u"--list-types"_s}, 3000);
        *seen = u"waited for \"%1\": %2; %3 of the reads unanswered; offered types: %4"_s
                    .arg(QString::fromUtf8(expected), last.describe())
                    .arg(unanswered)
                    .arg(types.finished ? QString::fromUtf8(types.text.trimmed()).replace(u'\n', u", "_s)
                                        : u"(no answer)"_s);
    }
    return false;
}

} // namespace wayland_clipboard
