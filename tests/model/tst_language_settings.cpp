/*
 * Checks that the language choice is read from the defaults without writing to them, is written
 * and announced on each assignment, and decides what L10n and the locale report. Each test builds
 * its own fake defaults first and the settings object on top of them, so the settings are
 * destroyed before the defaults they refer to. The lookup test also plugs its defaults into L10n,
 * which is global state and has to be unplugged afterwards.
 */
#include "FakeDefaults.h"
#include "L10n.h"
#include "LanguageSettings.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

class TestLanguageSettings final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after each test function and data row, also when a check has failed, so
    // L10n is not left pointing at defaults from a finished test's stack.
    void cleanup() { L10n::setDefaults(nullptr); }

    void creationReadsWithoutWriting_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("selection");
        QTest::newRow("nothing stored") << QString() << u"system"_s;
        QTest::newRow("en") << u"en"_s << u"en"_s;
        QTest::newRow("unknown value kept") << u"fr"_s << u"fr"_s;
    }

    void creationReadsWithoutWriting() {
        QFETCH(QString, stored);
        QFETCH(QString, selection);
        FakeDefaults defaults;
        // A null string means that the key is left out altogether; the selection then falls back
        // to "system".
        if (!stored.isNull())
            defaults.values.insert(LanguageSettings::key, stored);
        LanguageSettings settings(defaults);
        QCOMPARE(settings.selection(), selection);
        QVERIFY(defaults.writes.isEmpty());
    }

    void everyAssignmentNotifiesAndWrites() {
        FakeDefaults defaults;
        LanguageSettings settings(defaults);
        QStringList order;
        // The slots note what can be seen at the moment of each signal: the first still finds the
        // old selection, the second already finds the new value in the defaults.
        connect(&settings, &LanguageSettings::selectionAboutToChange, this,
                [&] { order << u"about:"_s + settings.selection(); });
        connect(&settings, &LanguageSettings::selectionChanged, this,
                [&] { order << u"changed:"_s + defaults.values.value(LanguageSettings::key); });

        settings.setSelection(u"en"_s);
        // The same value once more: there is no shortcut for equal values, so it gives two more
        // signals and a second write.
        settings.setSelection(u"en"_s);

        QCOMPARE(order,
                 (QStringList{u"about:system"_s, u"changed:en"_s, u"about:en"_s, u"changed:en"_s}));
        QCOMPARE(defaults.writes,
                 (QStringList{u"interfaceLanguage=en"_s, u"interfaceLanguage=en"_s}));
    }

    void selectionDrivesLookupAndLocale_data() {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<QString>("code");
        QTest::newRow("en") << u"en"_s << u"en"_s;
        QTest::newRow("zh-Hans") << u"zh-Hans"_s << u"zh-Hans"_s;
        QTest::newRow("system follows the system") << u"system"_s << u"en"_s;
        QTest::newRow("unknown is like system") << u"de"_s << u"en"_s;
    }

    void selectionDrivesLookupAndLocale() {
        QFETCH(QString, selection);
        QFETCH(QString, code);
        FakeDefaults defaults;
        L10n::setDefaults(&defaults);
        // With only English in the system list, "system" and "de" both resolve to en, while the
        // zh-Hans row shows that a known selection outranks the list.
        L10n::setSystemLanguages({u"en-GB"_s});
        LanguageSettings settings(defaults);
        settings.setSelection(selection);
        QCOMPARE(L10n::languageCode(), code);
        QCOMPARE(LanguageSettings::locale().language(),
                 code == u"en"_s ? QLocale::English : QLocale::Chinese);
        L10n::resetSystemLanguages();
    }
};

QTEST_GUILESS_MAIN(TestLanguageSettings)
#include "tst_language_settings.moc"
