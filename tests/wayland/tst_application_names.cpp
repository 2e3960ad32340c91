/*
 * Checks that a process id, a window title and a language lead to the right application name, or
 * to none. initTestCase builds a small file tree with programs, desktop entries and links that
 * imitate /proc, then points the environment at it. names() runs every row against that tree with
 * a new DesktopEntryNames, while realProcess() uses the system's own /proc. The environment has to
 * be set before the first lookup, or the entries installed on the machine would decide the
 * results.
 */
#include "DesktopEntryNames.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// Naming an application by its process where no window class is known (Wayland): desktop
// entries and a stand-in for /proc in a fixture folder.
class tst_ApplicationNames final : public QObject {
    Q_OBJECT

private:
    // Holds the whole fixture and deletes it when the test object is destroyed.
    QTemporaryDir m_root;

    QString path(const QString &relative) const { return m_root.filePath(relative); }

    // Every file is made executable because a search through PATH accepts only executable files;
    // for the desktop entries it makes no difference. A failing QVERIFY returns from this helper
    // only, so the caller carries on, but the test is still recorded as failed.
    void write(const QString &relative, const QByteArray &text) {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QFile out(path(relative));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(text);
        out.close();
        QVERIFY(out.setPermissions(out.permissions() | QFile::ExeOwner));
    }
    // The target comes first, as in QFile::link. It need not exist, which lets a process point to
    // a program that was never written.
    void link(const QString &target, const QString &relative) {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QVERIFY(QFile::link(target, path(relative)));
    }
    // A process of the fake /proc whose executable is target.
    void process(int pid, const QString &target) {
        // On Linux /proc/<pid>/exe is a symbolic link to the running executable, so one link is
        // all a process needs here.
        link(target, u"proc/%1/exe"_s.arg(pid));
    }
    // The text continues the main group, so callers give only the keys that differ and may open
    // further groups after them.
    void entry(const QString &file, const QByteArray &text) {
        write(u"share/applications/"_s + file, "[Desktop Entry]\nType=Application\n" + text);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_root.isValid());
        // An office suite: one launcher script for every entry, which execs the binary beside it.
        write(u"lo/program/soffice"_s, "#!/bin/sh\nexec soffice.bin \"$@\"\n");
        // The running process shows this binary, while the entries lead to the script: libreoffice
        // is found in bin and links to soffice. The lookup has to connect the two files.
        write(u"lo/program/soffice.bin"_s, "binary");
        link(path(u"lo/program/soffice"_s), u"bin/libreoffice"_s);
        // The action group has its own Name and Exec. Read as part of the entry, they would turn
        // LibreOffice Writer into New Document.
        entry(u"libreoffice-writer.desktop"_s,
              "Exec=libreoffice --writer %U\nName=LibreOffice Writer\n"
              "Name[zh_CN]=LibreOffice 文字处理\nStartupWMClass=libreoffice-writer\n"
              "[Desktop Action NewDocument]\nName=New Document\nExec=libreoffice --writer\n");
        entry(u"libreoffice-calc.desktop"_s,
              "Exec=libreoffice --calc %U\nName=LibreOffice Calc\nName[zh_CN]=LibreOffice 电子表格\n");
        entry(u"libreoffice-startcenter.desktop"_s, "Exec=libreoffice %U\nName=LibreOffice\n");
        entry(u"libreoffice-xsltfilter.desktop"_s,
              "Exec=libreoffice %U\nName=LibreOffice XSLT based filters\nNoDisplay=true\n");
        // A quoted absolute program with a space in its folder.
        write(u"opt/My Editor/editor"_s, "binary");
        // The quotes keep the path one argument; split at the space, it would name no existing
        // program.
        entry(u"org.example.Editor.desktop"_s,
              "Exec=\"" + path(u"opt/My Editor/editor"_s).toUtf8() +
                  "\" --new-window %F\nName=Editor\nName[zh_CN]=编辑器\n");
        // Through env and PATH.
        write(u"bin/viewer"_s, "binary");
        entry(u"viewer.desktop"_s, "Exec=env GDK_BACKEND=x11 viewer %f\nName=Viewer\n");
        // Interpreters run many programs: their process names none.
        write(u"bin/python3.11"_s, "binary");
        // The entry says python3, but the process link shows the resolved file, python3.11. The
        // interpreter has to be recognised through the link as well.
        link(path(u"bin/python3.11"_s), u"bin/python3"_s);
        entry(u"tool.desktop"_s, "Exec=python3 /opt/tool.py\nName=Tool\n");
        // Two entries of one program, one of them shown in no menu.
        write(u"bin/mailer"_s, "binary");
        entry(u"mail.desktop"_s, "Exec=mailer\nName=Mail\n");
        entry(u"mail-compose.desktop"_s, "Exec=mailer --compose\nName=Compose\nNoDisplay=true\n");
        // A deleted entry names nothing.
        write(u"bin/ghost"_s, "binary");
        entry(u"ghost.desktop"_s, "Exec=ghost\nName=Ghost\nHidden=true\n");

        process(100, path(u"lo/program/soffice.bin"_s));
        process(101, path(u"opt/My Editor/editor"_s));
        process(102, path(u"bin/python3.11"_s));
        process(103, path(u"bin/viewer"_s));
        // Replaced by an upgrade while it runs.
        process(104, path(u"bin/viewer"_s) + u" (deleted)"_s);
        // Nothing is written at bin/unknown, so this link dangles. Process 105 is left out
        // altogether for the row without a process.
        process(106, path(u"bin/unknown"_s));
        process(107, path(u"bin/mailer"_s));
        process(108, path(u"bin/ghost"_s));
        // The launcher script itself, as a process of the shell that runs it would not be.
        process(109, path(u"lo/program/soffice"_s));

        // This folder is never created, which keeps the user's own entries out of the results.
        qputenv("XDG_DATA_HOME", path(u"home"_s).toLocal8Bit());
        qputenv("XDG_DATA_DIRS", path(u"share"_s).toLocal8Bit());
        // The fixture's bin holds no env, so the viewer entry resolves only if env and its
        // assignment are passed over. The second folder does not exist and must do no harm.
        qputenv("PATH", path(u"bin"_s).toLocal8Bit() + ":/nonexistent");
    }

    void names_data() {
        QTest::addColumn<int>("pid");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("name"); // empty: none
        // True where several entries lead to the same program, so that callers know a title may
        // decide between them.
        QTest::addColumn<bool>("titleNeeded");

        QTest::newRow("office: Writer by its title")
            << 100 << u"Untitled 1 - LibreOffice Writer"_s << u"en"_s << u"LibreOffice Writer"_s
            << true;
        QTest::newRow("office: Writer in the receipt's language")
            << 100 << u"Untitled 1 - LibreOffice Writer"_s << u"zh-Hans"_s
            << u"LibreOffice 文字处理"_s << true;
        // The title is matched against the names in every language the entry has, not just the one
        // asked for: the Chinese name finds Calc, and the answer is then given in English.
        QTest::newRow("office: a Chinese title, an English receipt")
            << 100 << u"无标题 1 - LibreOffice 电子表格"_s << u"en"_s << u"LibreOffice Calc"_s
            << true;
        QTest::newRow("office: a title that is the name")
            << 100 << u"LibreOffice"_s << u"zh-Hans"_s << u"LibreOffice"_s << true;
        QTest::newRow("office: a title that names none")
            << 100 << u"Untitled 1 - Some Writer"_s << u"en"_s << QString() << true;
        // The name counts only at the end of the title, so a document called after an application
        // does not pass for it.
        QTest::newRow("office: the name inside the title only")
            << 100 << u"LibreOffice Writer notes.odt"_s << u"en"_s << QString() << true;
        QTest::newRow("office: no title") << 100 << QString() << u"en"_s << QString() << true;
        QTest::newRow("office: the launcher's own process")
            << 109 << u"Untitled 1 - LibreOffice Calc"_s << u"en"_s << u"LibreOffice Calc"_s
            << true;
        QTest::newRow("quoted absolute program, any title")
            << 101 << u"notes.txt - Anything"_s << u"zh-Hans"_s << u"编辑器"_s << false;
        QTest::newRow("through env and PATH") << 103 << QString() << u"en"_s << u"Viewer"_s
                                              << false;
        QTest::newRow("executable replaced while running")
            << 104 << QString() << u"en"_s << u"Viewer"_s << false;
        // Inbox matches neither entry, yet Mail is the answer because Compose is hidden from
        // menus. A title is still reported as needed, since Compose could be matched by one.
        QTest::newRow("the only entry shown in menus")
            << 107 << u"Inbox"_s << u"en"_s << u"Mail"_s << true;
        // The title equals the entry's name and still must not count, because any Python program
        // could show it.
        QTest::newRow("an interpreter names nothing")
            << 102 << u"Tool"_s << u"en"_s << QString() << false;
        QTest::newRow("a deleted entry names nothing")
            << 108 << QString() << u"en"_s << QString() << false;
        QTest::newRow("no entry runs it") << 106 << QString() << u"en"_s << QString() << false;
        QTest::newRow("no such process") << 105 << QString() << u"en"_s << QString() << false;
        QTest::newRow("no process") << 0 << QString() << u"en"_s << QString() << false;
    }

    // A new object for each row starts with an empty cache, so no row can pass on what an earlier
    // one looked up.
    void names() {
        QFETCH(int, pid);
        QFETCH(QString, title);
        QFETCH(QString, language);
        QFETCH(QString, name);
        DesktopEntryNames names(path(u"proc"_s));
        QTEST(names.needsWindowTitle(pid), "titleNeeded");
        const std::optional<QString> found = names.nameForProcess(pid, title, language);
        QCOMPARE(found.value_or(QString()), name);
        // value_or turns a missing name into an empty one, so this line is what tells no result
        // from an empty name.
        QCOMPARE(found.has_value(), !name.isEmpty());
        // Asked again (from the cache), the same.
        QCOMPARE(names.nameForProcess(pid, title, language), found);
    }

    // The real /proc: this test's own executable, which no entry runs.
    void realProcess() {
        DesktopEntryNames names;
        // The kernel's link is already resolved, so the path on the other side must be canonical
        // too, or a build folder reached through a symbolic link would fail the comparison.
        QCOMPARE(names.executableOf(QCoreApplication::applicationPid()),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        QVERIFY(!names.nameForProcess(QCoreApplication::applicationPid(), {}, u"en"_s));
    }
};

// Creates a QCoreApplication, which applicationFilePath() in realProcess() needs, but no
// connection to a display.
QTEST_GUILESS_MAIN(tst_ApplicationNames)
#include "tst_application_names.moc"
