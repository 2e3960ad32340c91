#include "FakeDefaults.h"
#include "L10n.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString kKey = u"interfaceLanguage"_s;

// Every format directive of a text, in order: "%@", "%%", "%d", a lone "%" at the end...
QStringList placeholders(const QString &text) {
    QStringList found;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'%') {
            found.append(text.mid(i, 2));
            ++i;
        }
    }
    return found;
}

QStringList sourceTexts() {
    QFile file(QStringLiteral(QC_SOURCE_TEXTS));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("cannot open the list of source texts");
    }
    QStringList texts;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#')) {
            texts.append(QString::fromUtf8(line));
        }
    }
    return texts;
}

// Sample arguments for a format: distinct, and unlike any literal of the tables.
QStringList sampleArguments(const QString &source) {
    QStringList arguments;
    for (qsizetype i = 0; i < source.count(u"%@"_s); ++i) {
        arguments.append(u"Arg%1 x\ny"_s.arg(i + 1));
    }
    return arguments;
}

// Every source text that the code hands to L10n::text as a literal, with where it stands.
QList<std::pair<QString, QString>> textsLookedUpInTheCode() {
    static const QRegularExpression call(
        uR"re(L10n::text\(\s*(?:u"((?:[^"\\]|\\.)*)"_s|QStringLiteral\("((?:[^"\\]|\\.)*)"\)))re"_s);
    QList<std::pair<QString, QString>> found;
    for (const QString &folder : {QStringLiteral(QC_SOURCE_DIR), QStringLiteral(QC_TOOLS_DIR)}) {
        QDirIterator files(folder, {u"*.cpp"_s, u"*.h"_s}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QString code = QString::fromUtf8(file.readAll());
            for (auto it = call.globalMatch(code); it.hasNext();) {
                const auto match = it.next();
                const QString text =
                    match.captured(1).isNull() ? match.captured(2) : match.captured(1);
                found.append({text, QFileInfo(path).fileName()});
            }
        }
    }
    return found;
}

} // namespace

class TestL10nTables final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        L10n::setDefaults(&m_defaults);
        m_defaults.values.insert(kKey, u"en"_s);
        m_en = L10n::languageBundle();
        m_defaults.values.insert(kKey, u"zh-Hans"_s);
        m_zh = L10n::languageBundle();
        QVERIFY(!m_en.isEmpty());
        QVERIFY(!m_zh.isEmpty());
    }
    void cleanupTestCase() { L10n::setDefaults(nullptr); }

    void listedTextHasEntries_data() {
        QTest::addColumn<QString>("source");
        const QStringList texts = sourceTexts();
        QVERIFY(texts.size() >= 70);
        for (const QString &text : texts) {
            QTest::newRow(text.toUtf8().constData()) << text;
        }
    }
    void listedTextHasEntries() {
        QFETCH(QString, source);
        QVERIFY2(m_en.contains(source), "missing from the en table");
        QVERIFY2(m_zh.contains(source), "missing from the zh-Hans table");
        QCOMPARE(placeholders(m_en.value(source)), placeholders(source));
        QVERIFY(!m_zh.value(source).isEmpty());
    }

    // A text added to the code but not to the tables would show in Chinese to every user.
    void codeTextHasEntries_data() {
        QTest::addColumn<QString>("source");
        const auto texts = textsLookedUpInTheCode();
        QVERIFY(texts.size() > 50);
        for (const auto &[text, file] : texts)
            QTest::newRow(qPrintable(file + u": "_s + text)) << text;
    }
    void codeTextHasEntries() {
        QFETCH(QString, source);
        QVERIFY2(m_en.contains(source), "missing from the en table");
        QVERIFY2(m_zh.contains(source), "missing from the zh-Hans table");
        QCOMPARE(placeholders(m_en.value(source)), placeholders(source));
    }

    void tablesHaveTheSameKeys() {
        QStringList en = m_en.keys(), zh = m_zh.keys();
        en.sort();
        zh.sort();
        QCOMPARE(en, zh);
    }

    void entryIsSound_data() {
        QTest::addColumn<QString>("source");
        QStringList keys = m_en.keys();
        keys.sort();
        for (const QString &key : std::as_const(keys)) {
            QTest::newRow(key.toUtf8().constData()) << key;
        }
    }
    void entryIsSound() {
        QFETCH(QString, source);
        const QString en = m_en.value(source);
        const QStringList expected = placeholders(source);
        // Only %@ and %% are known to the formatter; anything else would show as written.
        for (const QString &directive : expected) {
            QVERIFY2(directive == u"%@"_s || directive == u"%%"_s, qPrintable(directive));
        }
        QCOMPARE(placeholders(en), expected);
        QCOMPARE(placeholders(m_zh.value(source)), expected);
        QVERIFY(!m_zh.value(source).isEmpty());
        static const QRegularExpression han(u"\\p{Han}"_s);
        QVERIFY2(!en.contains(han), qPrintable(en));
        QCOMPARE(en.trimmed(), en);
        // A format that is a bare placeholder would match every displayed text.
        QVERIFY(QString(en).remove(u"%@"_s).trimmed().size() > 0);
    }

    // The keys keep the words of the platform that the texts were first written for; what is
    // shown speaks of a computer and a phone on a local network, and of the key store.
    void displayedTextNamesNoOtherPlatform_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("source");
        QStringList keys = m_en.keys();
        keys.sort();
        for (const QString &key : std::as_const(keys)) {
            QTest::newRow(qPrintable(u"en: "_s + key)) << u"en"_s << key;
            QTest::newRow(qPrintable(u"zh-Hans: "_s + key)) << u"zh-Hans"_s << key;
        }
    }
    void displayedTextNamesNoOtherPlatform() {
        QFETCH(QString, language);
        QFETCH(QString, source);
        const QString shown = (language == u"en"_s ? m_en : m_zh).value(source);
        static const QRegularExpression otherPlatform(
            uR"((?<![A-Za-z])(Mac|macOS|iPhone|App|Keychain|AirDrop)(?![A-Za-z])|Wi-Fi|Bluetooth|)"
            uR"(keychain|router|peer-to-peer|menu bar|钥匙串|蓝牙|路由器|点对点|菜单栏)"_s,
            QRegularExpression::CaseInsensitiveOption);
        const auto match = otherPlatform.match(shown);
        QVERIFY2(!match.hasMatch(), qPrintable(match.captured() + u" in "_s + shown));
    }

    // No two keys share a translation, so a displayed text maps back to one key.
    void translationsAreUnique() {
        for (const auto *table : {&m_en, &m_zh}) {
            QHash<QString, QString> seen;
            for (auto it = table->cbegin(); it != table->cend(); ++it) {
                QVERIFY2(!seen.contains(*it), qPrintable(it.key() + u" / "_s + seen.value(*it)));
                seen.insert(*it, it.key());
            }
        }
    }

    // Every entry, filled with sample arguments in one language, is recognised and comes back
    // as the same entry in the other: no pattern of the tables captures another's text.
    void everyEntryRetranslates_data() { entryIsSound_data(); }
    void everyEntryRetranslates() {
        QFETCH(QString, source);
        const QStringList arguments = sampleArguments(source);
        const QStringList languages{u"en"_s, u"zh-Hans"_s};
        for (const QString &from : languages) {
            m_defaults.values.insert(kKey, from);
            const QString shown = L10n::text(source, arguments);
            for (const QString &to : languages) {
                m_defaults.values.insert(kKey, to);
                QCOMPARE(L10n::retranslate(shown), L10n::text(source, arguments));
            }
        }
    }

private:
    FakeDefaults m_defaults;
    QHash<QString, QString> m_en;
    QHash<QString, QString> m_zh;
};

QTEST_APPLESS_MAIN(TestL10nTables)
#include "tst_l10n_tables.moc"
