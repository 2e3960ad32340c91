#include "FakeDefaults.h"
#include "L10n.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TestL10n final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        L10n::setDefaults(&m_defaults);
        L10n::setSystemLanguages({});
    }
    void cleanup() {
        L10n::setDefaults(nullptr);
        L10n::resetSystemLanguages();
        m_defaults.values.clear();
    }

    void tablesAreCompiledIn() {
        m_defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
        QVERIFY(!L10n::languageBundle().isEmpty());
        QCOMPARE(L10n::text(u"尚未连接"_s), u"Not connected yet"_s);
    }

private:
    FakeDefaults m_defaults;
};

QTEST_APPLESS_MAIN(TestL10n)
#include "tst_l10n.moc"
