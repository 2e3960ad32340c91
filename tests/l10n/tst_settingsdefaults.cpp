#include "Defaults.h"
#include "L10n.h"

#include <QCoreApplication>
#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <sys/inotify.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// The QSettings back end, on a settings folder of the test's own.
namespace {

// inotify instances this process holds (anon_inode:inotify in /proc/self/fd).
int openInotifyDescriptors() {
    int count = 0;
    const QDir fds(u"/proc/self/fd"_s);
    for (const QFileInfo &entry : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        if (entry.symLinkTarget().contains(u"inotify"_s) ||
            QFile::symLinkTarget(entry.filePath()).contains(u"inotify"_s))
            ++count;
    }
    return count;
}

} // namespace

class TestSettingsDefaults final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                           m_dir.filePath(u"system"_s));
    }

    void absentIsNone() {
        SettingsDefaults defaults;
        QCOMPARE(defaults.string(u"interfaceLanguage"_s), std::nullopt);
    }

    void writeThenRead() {
        SettingsDefaults defaults;
        defaults.setString(u"interfaceLanguage"_s, u"en"_s);
        QCOMPARE(defaults.string(u"interfaceLanguage"_s), std::optional<QString>(u"en"_s));
        defaults.setString(u"interfaceLanguage"_s, u"zh-Hans"_s);
        QCOMPARE(SettingsDefaults().string(u"interfaceLanguage"_s),
                 std::optional<QString>(u"zh-Hans"_s));

        QFile file(m_dir.filePath(u"lanternpost/quillcast.conf"_s));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        QVERIFY(file.readAll().contains("interfaceLanguage=zh-Hans"));
    }

    void nonStringIsNone() {
        {
            QSettings settings(u"lanternpost"_s, u"quillcast"_s);
            settings.setValue(u"listValue"_s, QStringList{u"a"_s, u"b"_s});
        }
        QCOMPARE(SettingsDefaults().string(u"listValue"_s), std::nullopt);
    }

    void lookupReadsTheSettingsByDefault() {
        L10n::setDefaults(nullptr);
        L10n::setSystemLanguages({});
        L10n::defaults().setString(u"interfaceLanguage"_s, u"en"_s);
        QCOMPARE(L10n::languageCode(), u"en"_s);
        QCOMPARE(L10n::text(u"退出"_s), u"Quit"_s);
        L10n::defaults().setString(u"interfaceLanguage"_s, u"system"_s);
        QCOMPARE(L10n::languageCode(), u"zh-Hans"_s);
        L10n::resetSystemLanguages();
    }

    // Another program writes the file (atomically, as QSettings does, or in place): a running
    // receiver keeps its value, the next start reads the new one.
    void changesByOthersAreSeenAtTheNextStart() {
        SettingsDefaults defaults;
        defaults.setString(u"interfaceLanguage"_s, u"en"_s);
        const QString path = m_dir.filePath(u"lanternpost/quillcast.conf"_s);
        {
            QFile replacement(path + u".new"_s);
            QVERIFY(replacement.open(QIODevice::WriteOnly));
            replacement.write("[General]\ninterfaceLanguage=zh-Hans\n");
        }
        QVERIFY(::rename(QFile::encodeName(path + u".new"_s).constData(),
                         QFile::encodeName(path).constData()) == 0);
        QTest::qWait(50);
        QCOMPARE(defaults.string(u"interfaceLanguage"_s), std::optional<QString>(u"en"_s));
        QCOMPARE(SettingsDefaults().string(u"interfaceLanguage"_s),
                 std::optional<QString>(u"zh-Hans"_s));

        // The whole folder gone: our value stays, and our next write makes it again.
        QVERIFY(QDir(m_dir.filePath(u"lanternpost"_s)).removeRecursively());
        QCOMPARE(defaults.string(u"interfaceLanguage"_s), std::optional<QString>(u"en"_s));
        defaults.setString(u"interfaceLanguage"_s, u"system"_s);
        QCOMPARE(SettingsDefaults().string(u"interfaceLanguage"_s),
                 std::optional<QString>(u"system"_s));
    }

    // A lookup touches no file and watches none, whether the settings folder exists or not, and
    // whatever happens in the folders around it.
    void lookupsTouchNoFile_data() {
        QTest::addColumn<bool>("folderExists");
        QTest::newRow("settings folder missing") << false;
        QTest::newRow("settings folder present") << true;
    }

    void lookupsTouchNoFile() {
        QFETCH(bool, folderExists);
        {
            // The count sees an inotify instance when there is one.
            const int probe = ::inotify_init1(IN_CLOEXEC);
            QVERIFY(probe >= 0);
            QCOMPARE(openInotifyDescriptors(), 1);
            ::close(probe);
        }
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.filePath(u"config"_s));
        if (folderExists) {
            QVERIFY(QDir(home.path()).mkpath(u"config/lanternpost"_s));
            QFile file(home.filePath(u"config/lanternpost/quillcast.conf"_s));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[General]\ninterfaceLanguage=en\n");
        }
        const auto restore = qScopeGuard([this] {
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        });
        const QString expected = folderExists ? u"Quit"_s : u"退出"_s;
        SettingsDefaults defaults;
        L10n::setDefaults(&defaults);
        L10n::setSystemLanguages({});
        const auto reset = qScopeGuard([] {
            L10n::setDefaults(nullptr);
            L10n::resetSystemLanguages();
        });
        QCOMPARE(L10n::text(u"退出"_s), expected);

        // Whatever is written beside or above the settings folder: the lookup does not notice.
        QFile noise(home.filePath(u"output.log"_s));
        QVERIFY(noise.open(QIODevice::WriteOnly));
        for (int i = 0; i < 50; ++i) {
            noise.write("line\n");
            noise.flush();
            QCoreApplication::processEvents();
            QCOMPARE(L10n::text(u"退出"_s), expected);
        }
        QCOMPARE(openInotifyDescriptors(), 0);
        // The file itself can be removed under a running receiver.
        QVERIFY(QDir(home.filePath(u"config"_s)).removeRecursively());
        QCOMPARE(L10n::text(u"退出"_s), expected);
    }

private:
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestSettingsDefaults)
#include "tst_settingsdefaults.moc"
