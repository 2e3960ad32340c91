/*
 * Exercises the start-at-login switch through the desktop file behind it: the tests put files
 * under a temporary XDG_CONFIG_HOME, let an AutostartEntry act on them, and compare its answers
 * with what is on disk. One folder serves the whole run, so init() removes both possible entries
 * before each test function and each data row. The quoting tests and the file store test compare
 * strings only and write no entry. The program runs without a GUI application, so it needs no
 * display.
 */
#include "AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class TestAutostart final : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;

private Q_SLOTS:
    // The variable is set before path() is asked, since the entry's path lies under that folder.
    // Removing a file that is not there just returns false, which is ignored.
    void init() {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        QFile::remove(AutostartEntry::path());
        QFile::remove(AutostartEntry::earlierPath());
    }

    // Takes arguments, so Qt Test does not run it as a test although it stands among the slots.
    // The file is closed, and its contents flushed, when out goes out of scope.
    static void write(const QString &file, const QByteArray &contents) {
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(contents);
    }

    // A missing file and an empty one both give an empty array, so callers compare with contents
    // that are not empty.
    static QByteArray read(const QString &file) {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    void switchWritesAndRemovesTheEntry() {
        QCOMPARE(AutostartEntry::path(), m_config.path() + u"/autostart/com.lanternpost.Quillcast.desktop"_s);
        AutostartEntry entry(u"/usr/bin/quillcast"_s, {u"--hidden"_s});
        QSignalSpy changed(&entry, &AutostartEntry::enabledChanged);
        QVERIFY(!entry.isEnabled());
        // setEnabled() returns the error as text; an empty string means success.
        QCOMPARE(entry.setEnabled(true), QString());
        QVERIFY(entry.isEnabled());
        QFile file(AutostartEntry::path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray contents = file.readAll();
        QVERIFY(contents.startsWith("[Desktop Entry]\n"));
        // The line breaks on both sides pin the whole line, so an extra argument or needless
        // quotes would fail.
        QVERIFY(contents.contains("\nExec=/usr/bin/quillcast --hidden\n"));
        QCOMPARE(entry.setEnabled(false), QString());
        QVERIFY(!QFile::exists(AutostartEntry::path()));
        // One signal for on and one for off; the second carries false.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.at(1).at(0).toBool(), false);
    }

    // A desktop that switches the entry off marks it hidden instead of deleting it.
    void hiddenEntryIsOff() {
        AutostartEntry entry(u"quillcast"_s, {});
        QVERIFY(entry.setEnabled(true).isEmpty());
        QFile file(AutostartEntry::path());
        QVERIFY(file.open(QIODevice::Append));
        file.write("Hidden=true\n");
        // Closing flushes the buffered line. The same object switched the entry on, so isEnabled()
        // must look at the file again to say off.
        file.close();
        QVERIFY(!entry.isEnabled());
    }

    void unwritableFolderIsReported() {
        QDir(m_config.path() + u"/autostart"_s).removeRecursively();
        // A plain file in the folder's place makes creating the folder fail even for root, whom
        // permission bits would not stop.
        QVERIFY(QFile(m_config.path() + u"/autostart"_s).open(QIODevice::WriteOnly)); // a file
        AutostartEntry entry(u"quillcast"_s, {});
        QVERIFY(!entry.setEnabled(true).isEmpty());
        QVERIFY(!entry.isEnabled());
        // init() removes only the entries, so this file would block the folder for the tests that
        // follow.
        QFile::remove(m_config.path() + u"/autostart"_s);
    }

    // An entry written under the earlier name moves to the application's id as it is (a
    // desktop's switch-off included); where both exist, the current one holds.
    void earlierEntryMoves_data() {
        QTest::addColumn<QByteArray>("earlier");
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<bool>("enabled");
        const QByteArray on = "[Desktop Entry]\nType=Application\nExec=/usr/bin/quillcast --hidden\n";
        const QByteArray off = on + "Hidden=true\n";
        QTest::newRow("on") << on << QByteArray() << on << true;
        QTest::newRow("switched off") << off << QByteArray() << off << false;
        QTest::newRow("both: current holds") << on << off << off << false;
    }
    void earlierEntryMoves() {
        QFETCH(QByteArray, earlier);
        QFETCH(QByteArray, current);
        QFETCH(QByteArray, kept);
        QFETCH(bool, enabled);
        write(AutostartEntry::earlierPath(), earlier);
        // An empty column stands for no current entry, so no file is written.
        if (!current.isEmpty())
            write(AutostartEntry::path(), current);
        // The constructor alone does the move, so both files must be in place before it runs.
        AutostartEntry entry(u"/usr/bin/quillcast"_s, {u"--hidden"_s});
        QVERIFY(!QFileInfo::exists(AutostartEntry::earlierPath()));
        QCOMPARE(read(AutostartEntry::path()), kept);
        QCOMPARE(entry.isEnabled(), enabled);
        // Switching off removes the one entry there is.
        QCOMPARE(entry.setEnabled(false), QString());
        QVERIFY(!QFileInfo::exists(AutostartEntry::path()));
    }

    // A file store named relative to the folder of this start is written as the folder it is.
    void relativeFileStoreIsWrittenAbsolute() {
        const QString here = QDir::currentPath();
        // Gives the Exec line without its line break, or an empty string where there is none.
        const auto execOf = [](const AutostartEntry &entry) {
            for (const QByteArray &line : entry.contents().split('\n'))
                if (line.startsWith("Exec="))
                    return QString::fromUtf8(line);
            return QString();
        };
        AutostartEntry relative(u"/usr/bin/quillcast"_s,
                                {u"--hidden"_s, u"--keystore"_s, u"file:keys/../store"_s});
        // From /work the store becomes file:/work/store, with keys/.. folded away. The expected
        // value is quoted too, as the current folder may contain a space.
        QCOMPARE(execOf(relative),
                 u"Exec=/usr/bin/quillcast --hidden --keystore "_s +
                     AutostartEntry::quoteExecArgument(u"file:"_s + here + u"/store"_s));
        AutostartEntry absolute(u"/usr/bin/quillcast"_s,
                                {u"--keystore"_s, u"file:/var/keys"_s, u"--port"_s, u"4000"_s});
        QCOMPARE(execOf(absolute),
                 u"Exec=/usr/bin/quillcast --keystore file:/var/keys --port 4000"_s);
        AutostartEntry other(u"/usr/bin/quillcast"_s, {u"--keystore"_s, u"secret-service"_s});
        QCOMPARE(execOf(other), u"Exec=/usr/bin/quillcast --keystore secret-service"_s);
    }

    // Every argument comes back as one argument; none expands a field code or a variable.
    void execArgumentsAreQuoted_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain") << u"--hidden"_s << u"--hidden"_s;
        QTest::newRow("space") << u"file:/home/a b/store"_s << u"\"file:/home/a b/store\""_s;
        QTest::newRow("field code") << u"file:/x%f"_s << u"file:/x%%f"_s;
        // Two layers of escaping: quoting turns $ into \$, then the desktop file's string rules
        // double the backslash, giving \\$ in the file.
        QTest::newRow("variable and quote")
            << u"file:/$HOME/\"x\""_s << u"\"file:/\\\\$HOME/\\\\\"x\\\\\"\""_s;
        // One backslash becomes two by quoting and four by the string rules.
        QTest::newRow("backslash") << u"a\\b"_s << u"\"a\\\\\\\\b\""_s;
        QTest::newRow("command") << u"x;rm -rf ~"_s << u"\"x;rm -rf ~\""_s;
        // Without the quotes an empty argument would vanish from the command line.
        QTest::newRow("empty") << QString() << u"\"\""_s;
    }
    void execArgumentsAreQuoted() {
        QFETCH(QString, argument);
        QFETCH(QString, written);
        QCOMPARE(AutostartEntry::quoteExecArgument(argument), written);
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
