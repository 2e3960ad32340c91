#include "Defaults.h"
#include "L10n.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace Qt::StringLiterals;

// The QSettings back end, on a settings folder of the test's own.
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

    // Another program writes the file (atomically, as QSettings does, or in place): once the
    // event loop has turned, the lookup reads the new value, without a stat() per read.
    void changesByOthersAreSeen() {
        SettingsDefaults defaults;
        defaults.setString(u"interfaceLanguage"_s, u"en"_s);
        QCOMPARE(defaults.string(u"interfaceLanguage"_s), std::optional<QString>(u"en"_s));
        const QString path = m_dir.filePath(u"lanternpost/quillcast.conf"_s);
        {
            QFile replacement(path + u".new"_s);
            QVERIFY(replacement.open(QIODevice::WriteOnly));
            replacement.write("[General]\ninterfaceLanguage=zh-Hans\n");
        }
        QVERIFY(::rename(QFile::encodeName(path + u".new"_s).constData(),
                         QFile::encodeName(path).constData()) == 0);
        QTRY_COMPARE(defaults.string(u"interfaceLanguage"_s),
                     std::optional<QString>(u"zh-Hans"_s));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("[General]\ninterfaceLanguage=system\n");
        }
        QTRY_COMPARE(defaults.string(u"interfaceLanguage"_s), std::optional<QString>(u"system"_s));
        // The whole folder replaced.
        QVERIFY(QDir(m_dir.filePath(u"lanternpost"_s)).removeRecursively());
        QTRY_COMPARE(defaults.string(u"interfaceLanguage"_s), std::nullopt);
        defaults.setString(u"interfaceLanguage"_s, u"en"_s);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("[General]\ninterfaceLanguage=zh-Hans\n");
        }
        QTRY_COMPARE(defaults.string(u"interfaceLanguage"_s),
                     std::optional<QString>(u"zh-Hans"_s));
    }

private:
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestSettingsDefaults)
#include "tst_settingsdefaults.moc"
