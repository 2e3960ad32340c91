// The wl-clipboard pasteboard against a real compositor's clipboard (scripts/with-wayland, or
// scripts/with-compositor kwin|sway): writes in quick succession, a Copy during a paste's
// write, an owner that does not answer, a foreign copy.

#include "WaylandClipboard.h"
#include "WlClipboardPasteboard.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>

#include <optional>

#include <signal.h>

using namespace Qt::StringLiterals;

namespace {

const QString plainText = u"text/plain;charset=utf-8"_s;

// The session's processes that run this program (by their command name), ours or orphaned.
QList<qint64> sessionProcesses(const QByteArray &command) {
    const QByteArray runtime = "XDG_RUNTIME_DIR=" + qgetenv("XDG_RUNTIME_DIR");
    QList<qint64> found;
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile comm(u"/proc/%1/comm"_s.arg(pid));
        QFile environ(u"/proc/%1/environ"_s.arg(pid));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != command ||
            !environ.open(QIODevice::ReadOnly))
            continue;
        if (environ.readAll().split('\0').contains(runtime))
            found.append(pid);
    }
    return found;
}

// The folders under /tmp in which a wl-copy keeps this content to serve it.
QStringList copiesLeft(const QByteArray &content) {
    QStringList found;
    const QDir tmp(u"/tmp"_s);
    for (const QString &name : tmp.entryList({u"wl-copy-buffer-*"_s}, QDir::Dirs | QDir::Hidden)) {
        QFile copy(tmp.filePath(name + u"/stdin"_s));
        if (copy.open(QIODevice::ReadOnly) && copy.readAll() == content)
            found.append(copy.fileName());
    }
    return found;
}

// A clipboard owner of the user's, which can be stopped to stand for one that does not answer.
class Owner {
public:
    ~Owner() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGCONT);
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    // wl-copy gives up when another client takes the focus meanwhile (mutter): started again
    // until the text can be read back.
    bool copy(const QByteArray &text, const QString &type = plainText) {
        return QTest::qWaitFor(
            [&] {
                if (m_process.state() == QProcess::NotRunning) {
                    m_process.setStandardOutputFile(QProcess::nullDevice());
                    m_process.start(u"wl-copy"_s, {u"--foreground"_s, u"--type"_s, type});
                    m_process.write(text);
                    m_process.closeWriteChannel();
                    QTest::qWait(200);
                }
                // Read back by its type, or by any type when it has no name.
                QStringList arguments{u"--no-newline"_s};
                if (!type.isEmpty())
                    arguments << u"--type"_s << type;
                return wayland_clipboard::runPaste(arguments, 3000).holds(text);
            },
            15000);
    }
    void stop() { ::kill(pid_t(m_process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(m_process.processId()), SIGCONT); }

private:
    QProcess m_process;
};

// Waits (bounded) until every write of the pasteboard has settled one way or the other.
bool settled(WlClipboardPasteboard &pasteboard) {
    bool done = false;
    pasteboard.whenWritten([&done](bool) { done = true; });
    return QTest::qWaitFor([&done] { return done; }, 15000);
}

} // namespace

class tst_WlClipboardPasteboard final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            QSKIP("run inside scripts/with-wayland or scripts/with-compositor");
    }

    // A write replaced by a newer one (a Copy while a paste's text is being set, a restore
    // after it) never lands on top of the newer one, however close they come: the clipboard
    // ends with the newer content, the older write's waiter hears that it did not take, the
    // newer one's that it did. Each row is tried a few times: the race is one of moments.
    void newerWriteWins_data() {
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<bool>("clearFirst");
        for (int gap : {0, 3, 10, 30}) {
            QTest::addRow("write, %d ms, write", gap) << gap << false;
            QTest::addRow("write, %d ms, clear and write", gap) << gap << true;
        }
    }
    void newerWriteWins() {
        QFETCH(int, gapMs);
        QFETCH(bool, clearFirst);
        WlClipboardPasteboard pasteboard;
        for (int round = 0; round < 4; ++round) {
            const QByteArray run = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
            const QByteArray older = "dictated " + QByteArray::number(round) + ' ' + run;
            const QByteArray newer = "editor text " + QByteArray::number(round) + ' ' + run;
            pasteboard.clearContents();
            QVERIFY(pasteboard.setString(QString::fromUtf8(older), {}));
            std::optional<bool> olderTook;
            pasteboard.whenWritten([&olderTook](bool written) { olderTook = written; });
            QTest::qWait(gapMs);
            if (clearFirst)
                pasteboard.clearContents();
            QVERIFY(pasteboard.setString(QString::fromUtf8(newer), {}));
            std::optional<bool> newerTook;
            pasteboard.whenWritten([&newerTook](bool written) { newerTook = written; });
            QVERIFY(QTest::qWaitFor([&] { return olderTook && newerTook; }, 15000));
            // The older write may have taken before the newer began; then it was told so.
            QVERIFY2(*newerTook, "the newer write did not take");
            // Time for a late older wl-copy to land, were one still running.
            QTest::qWait(300);
            QString seen;
            QVERIFY2(wayland_clipboard::waitFor(newer, 5000, &seen),
                     qPrintable(u"round %1: %2"_s.arg(round).arg(seen)));
            // The replaced write leaves no copy of the dictation in a file, whether its
            // wl-copy was stopped or ended by itself.
            QVERIFY2(QTest::qWaitFor([&] { return copiesLeft(older).isEmpty(); }, 5000),
                     qPrintable(copiesLeft(older).join(u", "_s)));
        }
    }

    // Another wl-copy serving the same text (a clipboard manager's re-copy of a dictation)
    // keeps its file when a write of ours of that text is stopped: only our own left copy may
    // be removed, and with two alike neither is. The other owner is held stopped, so that it
    // cannot remove its own file when our newer write takes the clipboard from it.
    void stoppedWriteLeavesAnothersCopy() {
        const QByteArray text = "dictated " + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        Owner manager;
        QVERIFY(manager.copy(text));
        const QStringList theirs = copiesLeft(text);
        QCOMPARE(theirs.size(), 1);
        manager.stop();
        WlClipboardPasteboard pasteboard;
        for (int round = 0; round < 4; ++round) {
            QVERIFY(pasteboard.setString(QString::fromUtf8(text), {}));
            QVERIFY(pasteboard.setString(u"editor text %1"_s.arg(round), {}));
            QVERIFY(settled(pasteboard));
            QVERIFY2(QFile::exists(theirs.first()),
                     qPrintable(u"round %1: the other owner's copy was removed"_s.arg(round)));
        }
        manager.resume();
    }

    // A clear after a write that is still being made leaves the clipboard without that
    // write's content.
    void clearAfterAWriteStays() {
        WlClipboardPasteboard pasteboard;
        for (int round = 0; round < 4; ++round) {
            const QByteArray text = "dictated " + QByteArray::number(round);
            QVERIFY(pasteboard.setString(QString::fromUtf8(text), {}));
            QTest::qWait(round * 5);
            pasteboard.clearContents();
            QVERIFY(settled(pasteboard));
            QTest::qWait(500);
            // An empty clipboard: wl-paste says so (mutter, sway) or waits for an offer that
            // never comes (KWin); either way the text is gone.
            const wayland_clipboard::Read read = wayland_clipboard::read(2000);
            QVERIFY2(!read.holds(text), qPrintable(read.describe()));
        }
    }

    // An owner that does not answer costs a read its bound and nothing else: the read says
    // that it could not read (the paste is refused, the clipboard untouched), and no reader
    // of ours is left waiting on the owner.
    void stalledOwnerCostsTheBound() {
        Owner owner;
        QVERIFY(owner.copy("the user's"));
        const QList<qint64> catsBefore = sessionProcesses("cat");
        owner.stop();
        WlClipboardPasteboard pasteboard;
        std::optional<std::optional<QList<PasteboardItem>>> items;
        pasteboard.readItems([&items](std::optional<QList<PasteboardItem>> read) { items = read; });
        QVERIFY(QTest::qWaitFor([&] { return items.has_value(); },
                                4 * WlClipboardPasteboard::toolTimeoutMs));
        QVERIFY2(!items->has_value(), "a read that nobody answered was taken for content");
        QTest::qWait(200);
        QList<qint64> left = sessionProcesses("cat");
        for (qint64 pid : catsBefore)
            left.removeAll(pid);
        QVERIFY2(left.isEmpty(), qPrintable(u"readers left behind: %1"_s.arg(left.size())));
        QVERIFY(sessionProcesses("wl-paste").isEmpty());
        owner.resume();
        // Nothing of the stalled read lingers: the next owner is read as usual.
        Owner next;
        QVERIFY(next.copy("copied later"));
        items.reset();
        pasteboard.readItems([&items](std::optional<QList<PasteboardItem>> read) { items = read; });
        QVERIFY(QTest::qWaitFor([&] { return items.has_value(); }, 15000));
        QVERIFY(items->has_value());
        QCOMPARE(**items, (QList<PasteboardItem>{PasteboardItem{{plainText, "copied later"}}}));
    }

    // What the user's clipboard holds is read in its main type, bytes as they are; content
    // offered under a type without a name cannot be read, and is no empty clipboard (which the
    // restore would clear).
    void readsWhatTheOwnerOffers_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("readable");
        QTest::newRow("text") << plainText << QByteArray("the user's 中文") << true;
        QTest::newRow("image")
            << u"image/png"_s << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\0", 18) << true;
        QTest::newRow("type without a name") << QString() << QByteArray("the user's") << false;
    }
    void readsWhatTheOwnerOffers() {
        QFETCH(QString, type);
        QFETCH(QByteArray, content);
        QFETCH(bool, readable);
        Owner owner;
        QVERIFY(owner.copy(content, type));
        WlClipboardPasteboard pasteboard;
        std::optional<std::optional<QList<PasteboardItem>>> items;
        pasteboard.readItems([&items](std::optional<QList<PasteboardItem>> read) { items = read; });
        QVERIFY(QTest::qWaitFor([&] { return items.has_value(); }, 15000));
        if (!readable) {
            QVERIFY2(!items->has_value(), "unreadable content was taken for an empty clipboard");
            return;
        }
        QVERIFY(items->has_value());
        QCOMPARE(**items, (QList<PasteboardItem>{PasteboardItem{{type, content}}}));
    }

    // A wl-copy that never sets the clipboard within its bound (the compositor gives it no
    // focus) is made once more: the text still lands, and the waiter hears that it did. Were
    // it given up, a restore would lose the user's copy. The first wl-copy here stands for one
    // that hangs; the second is the real one.
    void hungWriteIsMadeAgain() {
        QTemporaryDir shim;
        QVERIFY(shim.isValid());
        const QString tries = shim.filePath(u"tries"_s);
        QFile script(shim.filePath(u"wl-copy"_s));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n"
                     "echo x >> '" + tries.toUtf8() + "'\n"
                     "[ \"$(wc -l < '" + tries.toUtf8() + "')\" -gt 1 ] || exec sleep 60\n"
                     "exec /usr/bin/wl-copy \"$@\"\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(shim.path()) + ':' + path);
        auto restorePath = qScopeGuard([&path] { qputenv("PATH", path); });

        WlClipboardPasteboard pasteboard;
        const QByteArray text = "dictated " + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(pasteboard.setString(QString::fromUtf8(text), {}));
        std::optional<bool> took;
        pasteboard.whenWritten([&took](bool written) { took = written; });
        QVERIFY(QTest::qWaitFor([&took] { return took.has_value(); },
                                4 * WlClipboardPasteboard::toolTimeoutMs + 10000));
        restorePath.dismiss();
        qputenv("PATH", path);
        QVERIFY2(*took, qPrintable(u"not made again: told it did not take after %1 ms"_s
                                       .arg(clock.elapsed())));
        QString seen;
        QVERIFY2(wayland_clipboard::waitFor(text, 5000, &seen), qPrintable(seen));
        QFile counted(tries);
        QVERIFY(counted.open(QIODevice::ReadOnly));
        QCOMPARE(counted.readAll().count('\n'), 2);
        QVERIFY(sessionProcesses("sleep").isEmpty());
    }

    // Only another client's write raises the count: our own writes raise it once each, and the
    // end of a server of ours that a newer write of ours replaced is no foreign write.
    void countsForeignWritesOnly() {
        WlClipboardPasteboard pasteboard;
        pasteboard.clearContents();
        pasteboard.setString(u"first"_s, {});
        pasteboard.setString(u"second"_s, {});
        QVERIFY(settled(pasteboard));
        QString seen;
        QVERIFY2(wayland_clipboard::waitFor("second", 10000, &seen), qPrintable(seen));
        const qint64 ours = pasteboard.changeCount();
        QCOMPARE(ours, 3);
        QTest::qWait(500);
        QCOMPARE(pasteboard.changeCount(), ours);
        Owner user;
        QVERIFY(user.copy("the user's"));
        QVERIFY(QTest::qWaitFor([&] { return pasteboard.changeCount() > ours; }, 10000));
        QCOMPARE(pasteboard.changeCount(), ours + 1);
    }
};

QTEST_GUILESS_MAIN(tst_WlClipboardPasteboard)
#include "tst_wl_clipboard_pasteboard.moc"
