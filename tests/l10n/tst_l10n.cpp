/*
 * Checks how the language is resolved, how texts are looked up, filled in and carried back from
 * one language to the other, how the version line is built and how TS documents are parsed. A slot
 * whose name ends in _data supplies rows, and Qt Test runs the slot of the same base name once per
 * row. Around each run init() points the process-wide L10n state at a fake store with an empty
 * list of system languages, and cleanup() undoes this, so a stored language does not leak into the
 * next row. Most tests pick a language by writing the key into that store, then compare the result
 * with literal text.
 */
#include "FakeDefaults.h"
#include "L10n.h"
#include "StringTable.h"

#include <QTest>

#include <optional>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace {
// The key under which the tests store the chosen language; it has to match the one L10n reads, or
// stored values would have no effect.
const QString kKey = u"interfaceLanguage"_s;
// A source key, not the Chinese wording that is shown: the zh-Hans table turns it into 已连接 … ·
// 局域网直连. The two differing lets a test tell a real zh-Hans lookup from a key that was merely
// returned.
const QString kConnected = u"已连接 %@ · 点对点 Wi-Fi 已启用"_s;
const QString kSentKey = u"已向 %@ 发出%@键"_s;
} // namespace

// A stored language of std::nullopt means "nothing stored".
using StoredLanguage = std::optional<QString>;
// Test data columns are typed through Qt's metatype system, so the optional is declared to it for
// addColumn and QFETCH.
Q_DECLARE_METATYPE(StoredLanguage)

class TestL10n final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs first, before anything has loaded the tables in this process.
    void firstCallsFromManyThreadsAgree() {
        // Lives on this function's stack while L10n holds its address, so the threads must be
        // joined and the pointer withdrawn before the function ends.
        FakeDefaults english;
        english.values.insert(kKey, u"en"_s);
        // Replaces the store that init() has just installed, and is set before a thread starts so
        // that all of them resolve to English.
        L10n::setDefaults(&english);
        // Sized up front: each thread writes only the elements at its own index, so the vectors
        // never reallocate and the results need no lock.
        std::vector<QString> texts(8), retranslated(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // The index is captured by value because the loop goes on changing its variable while
            // the thread runs. Results are only stored here, since a failing QCOMPARE would merely
            // return from the lambda, not from the test.
            threads.emplace_back([&, i] {
                retranslated[i] = L10n::retranslate(u"已连接 Phone · 局域网直连"_s);
                texts[i] = L10n::text(u"握手超时"_s);
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        // Done before the comparisons: a failing QCOMPARE returns at once and destroys the store,
        // and L10n must not be left pointing at it.
        L10n::setDefaults(nullptr);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            QCOMPARE(texts[i], u"Handshake timed out"_s);
            QCOMPARE(retranslated[i], u"Connected to Phone · Direct link on the local network"_s);
        }
    }

    // Qt Test calls this before each test function and each data row. With nothing stored and no
    // system languages, the interface language resolves to zh-Hans until a test says otherwise,
    // whatever the machine running it is set to.
    void init() {
        L10n::setDefaults(&m_defaults);
        L10n::setSystemLanguages({});
    }
    // Runs after a failed check too, so a row that returns early still leaves the store empty for
    // the next one.
    void cleanup() {
        L10n::setDefaults(nullptr);
        L10n::resetSystemLanguages();
        m_defaults.values.clear();
    }

    // The order of precedence is a recognised stored value, then the first system language that
    // matches, then zh-Hans. Values must be streamed into a row in the order of the columns, with
    // the same types that languageCode() fetches.
    void languageCode_data() {
        QTest::addColumn<StoredLanguage>("stored");
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QString>("expected");

        const QStringList english{u"en-US"_s};
        const QStringList chinese{u"zh-Hans-CN"_s};
        // The stored and the system language disagree on purpose; if both were English, the row
        // would pass even with the stored value ignored.
        QTest::newRow("en stored wins over system")
            << StoredLanguage(u"en"_s) << chinese << u"en"_s;
        QTest::newRow("zh-Hans stored wins over system")
            << StoredLanguage(u"zh-Hans"_s) << english << u"zh-Hans"_s;
        QTest::newRow("nothing stored follows system") << StoredLanguage() << english << u"en"_s;
        QTest::newRow("system follows system") << StoredLanguage(u"system"_s) << english << u"en"_s;
        QTest::newRow("other language code is system")
            << StoredLanguage(u"fr"_s) << english << u"en"_s;
        // "EN" is not recognised, so the Chinese system list decides and gives zh-Hans. Case
        // folding would have given en, which is why the system list here is Chinese.
        QTest::newRow("stored value is exact, not case-folded")
            << StoredLanguage(u"EN"_s) << chinese << u"zh-Hans"_s;
        QTest::newRow("stored value is not trimmed")
            << StoredLanguage(u"en "_s) << chinese << u"zh-Hans"_s;
        QTest::newRow("empty stored value is system")
            << StoredLanguage(u""_s) << english << u"en"_s;
        QTest::newRow("no system languages") << StoredLanguage() << QStringList() << u"zh-Hans"_s;
        QTest::newRow("stored other, no system languages")
            << StoredLanguage(u"de"_s) << QStringList() << u"zh-Hans"_s;

        // Shorthand for rows with nothing stored, so that the result depends on the system list
        // alone.
        const auto system = [](const char *name, const QStringList &languages, const char *code) {
            QTest::newRow(name) << StoredLanguage() << languages << QString::fromLatin1(code);
        };
        system("zh", {u"zh"_s}, "zh-Hans");
        system("zh-CN", {u"zh-CN"_s}, "zh-Hans");
        system("zh_CN underscore", {u"zh_CN"_s}, "zh-Hans");
        system("zh-SG", {u"zh-SG"_s}, "zh-Hans");
        system("zh-Hans", {u"zh-Hans"_s}, "zh-Hans");
        system("zh-Hans-HK", {u"zh-Hans-HK"_s}, "zh-Hans");
        system("lower-case zh-hans-cn", {u"zh-hans-cn"_s}, "zh-Hans");
        system("en", {u"en"_s}, "en");
        system("en-GB", {u"en-GB"_s}, "en");
        system("en-Latn-US", {u"en-Latn-US"_s}, "en");
        // Alone this row cannot tell a match from the fallback, as both give zh-Hans. The next one
        // settles it: with en-US second in the list the answer is en, so zh-TW was passed over.
        system("zh-TW is no match", {u"zh-TW"_s}, "zh-Hans");
        system("zh-TW then en", {u"zh-TW"_s, u"en-US"_s}, "en");
        system("zh-Hant then en", {u"zh-Hant-TW"_s, u"en"_s}, "en");
        system("zh-HK then en", {u"zh-HK"_s, u"en"_s}, "en");
        system("first match wins: en before zh", {u"en-US"_s, u"zh-CN"_s}, "en");
        system("first match wins: zh before en", {u"zh-CN"_s, u"en-US"_s}, "zh-Hans");
        system("unmatched ones skipped", {u"fr-FR"_s, u"de"_s, u"en-AU"_s}, "en");
        system("nothing matches", {u"fr-FR"_s, u"ja"_s}, "zh-Hans");
        // A match on the bare prefix "en" would take "eng" and answer en; the language part has to
        // be equal as a whole, so the search moves on to zh.
        system("eng is not en", {u"eng"_s, u"zh"_s}, "zh-Hans");
        system("C locale", {u"C"_s}, "zh-Hans");
        // The traditional entries come first and are skipped; zh-CN, third in the list, is the
        // first match.
        system("as Qt lists zh_TW:zh_CN",
               {u"zh-TW"_s, u"zh-Hant-TW"_s, u"zh-CN"_s, u"zh-Hans-CN"_s, u"zh"_s}, "zh-Hans");
        system("as Qt lists zh_TW:en", {u"zh-TW"_s, u"zh-Hant-TW"_s, u"en"_s, u"en-Latn-US"_s},
               "en");
        system("as Qt lists fr:en",
               {u"fr"_s, u"fr-Latn-FR"_s, u"fr-FR"_s, u"en"_s, u"en-Latn-US"_s, u"en-US"_s}, "en");
        // An explicit script outranks the region: Hant rules the entry out although CN alone would
        // count as simplified. The next row is the reverse, where Hans matches despite TW.
        system("zh-Hant-CN is traditional", {u"zh-Hant-CN"_s, u"en"_s}, "en");
        system("zh-Hans-TW is simplified", {u"zh-Hans-TW"_s, u"en"_s}, "zh-Hans");
    }
    void languageCode() {
        QFETCH(StoredLanguage, stored);
        QFETCH(QStringList, system);
        QFETCH(QString, expected);
        // For std::nullopt the key is left out of the store altogether, which is a different case
        // from a stored value that is not recognised.
        if (stored) {
            m_defaults.values.insert(kKey, *stored);
        }
        L10n::setSystemLanguages(system);
        QCOMPARE(L10n::languageCode(), expected);
    }

    // The command-line tools' words follow the POSIX locale where nothing else names a
    // language; the interface (the window, the phone's receipts) keeps its own default.
    void terminalLanguageCode_data() {
        QTest::addColumn<StoredLanguage>("stored");
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QString>("posixLocale");
        QTest::addColumn<QString>("terminal");
        QTest::addColumn<QString>("interface");

        // Both expectations start from the same state. "C" names no language, so the interface
        // falls back to zh-Hans, while the terminal takes the C locale as a request for English.
        QTest::newRow("C") << StoredLanguage() << QStringList{u"C"_s} << u"C"_s << u"en"_s
                           << u"zh-Hans"_s;
        QTest::newRow("C.UTF-8") << StoredLanguage() << QStringList{u"C"_s} << u"C.UTF-8"_s
                                 << u"en"_s << u"zh-Hans"_s;
        QTest::newRow("POSIX") << StoredLanguage() << QStringList() << u"POSIX"_s << u"en"_s
                               << u"zh-Hans"_s;
        QTest::newRow("nothing set is C")
            << StoredLanguage() << QStringList() << u""_s << u"en"_s << u"zh-Hans"_s;
        // French is not supported, and fr_FR.UTF-8 is not the C locale either, so the terminal
        // ends at the same default as the interface.
        QTest::newRow("another locale keeps the default")
            << StoredLanguage() << QStringList{u"fr-FR"_s} << u"fr_FR.UTF-8"_s << u"zh-Hans"_s
            << u"zh-Hans"_s;
        // The POSIX locale is consulted only when neither the store nor the system list gives a
        // language. Here zh-CN already matches, so C.UTF-8 does not turn the terminal to English.
        QTest::newRow("a language named (LANGUAGE) wins over C")
            << StoredLanguage() << QStringList{u"zh-CN"_s} << u"C.UTF-8"_s << u"zh-Hans"_s
            << u"zh-Hans"_s;
        QTest::newRow("a chosen language wins over C")
            << StoredLanguage(u"zh-Hans"_s) << QStringList{u"C"_s} << u"C"_s << u"zh-Hans"_s
            << u"zh-Hans"_s;
        // The locale name has to be C itself, optionally followed by a codeset as in C.UTF-8;
        // merely starting with the letter is not enough.
        QTest::newRow("Cx is not C")
            << StoredLanguage() << QStringList() << u"Cx"_s << u"zh-Hans"_s << u"zh-Hans"_s;
    }
    void terminalLanguageCode() {
        QFETCH(StoredLanguage, stored);
        QFETCH(QStringList, system);
        QFETCH(QString, posixLocale);
        QFETCH(QString, terminal);
        QFETCH(QString, interface);
        if (stored) {
            m_defaults.values.insert(kKey, *stored);
        }
        L10n::setSystemLanguages(system);
        L10n::setPosixLocale(posixLocale);
        // Both codes are read without changing anything in between, which shows that the POSIX
        // locale moves the terminal's language and leaves the interface's alone.
        QCOMPARE(L10n::terminalLanguageCode(), terminal);
        QCOMPARE(L10n::languageCode(), interface);
    }

    // Relies on init() having left nothing stored and no system languages: the interface is then
    // zh-Hans while the terminal speaks English, both in one process.
    void terminalTextsUnderC() {
        L10n::setPosixLocale(u"C"_s);
        QCOMPARE(L10n::terminalText(u"退出"_s), u"Quit"_s);
        QCOMPARE(L10n::text(u"退出"_s), u"退出"_s);
        // A status made for the phone, in Chinese, read out in English.
        const QString status = L10n::text(u"已连接 %@ · 点对点 Wi-Fi 已启用"_s, {u"Pixel"_s});
        // The expected text is built straight from the English table with textIn(), independent of
        // how either language is resolved. To equal it, terminalRetranslate() has to recognise the
        // Chinese sentence and recover "Pixel" from it.
        QCOMPARE(L10n::terminalRetranslate(status),
                 L10n::textIn(L10n::bundleFor(u"en"_s), u"已连接 %@ · 点对点 Wi-Fi 已启用"_s,
                              {u"Pixel"_s}));
        // The comparison above would also hold if both sides had stayed Chinese, so the text must
        // be shown to have changed.
        QVERIFY(L10n::terminalRetranslate(status) != status);
    }

    // No call tells L10n about the change: the language is resolved again at each lookup, so
    // writing to the store is enough. A cached language would fail the second comparison.
    void languageChangeTakesEffectAtNextLookup() {
        m_defaults.values.insert(kKey, u"en"_s);
        QCOMPARE(L10n::text(u"退出"_s), u"Quit"_s);
        m_defaults.values.insert(kKey, u"zh-Hans"_s);
        QCOMPARE(L10n::text(u"退出"_s), u"退出"_s);
    }

    // The table is fetched anew after the switch, as the one returned belongs to the language
    // resolved at the time of the call.
    void languageBundleIsTheResolvedTable() {
        m_defaults.values.insert(kKey, u"en"_s);
        QCOMPARE(L10n::languageBundle().value(u"退出"_s), u"Quit"_s);
        m_defaults.values.insert(kKey, u"zh-Hans"_s);
        QCOMPARE(L10n::languageBundle().value(u"退出"_s), u"退出"_s);
    }

    void text_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");

        QTest::newRow("plain en") << u"en"_s << u"握手超时"_s << QStringList()
                                  << u"Handshake timed out"_s;
        QTest::newRow("plain zh-Hans")
            << u"zh-Hans"_s << u"握手超时"_s << QStringList() << u"握手超时"_s;
        QTest::newRow("one argument en") << u"en"_s << kConnected << QStringList{u"Anna"_s}
                                         << u"Connected to Anna · Direct link on the local network"_s;
        QTest::newRow("one argument zh-Hans")
            << u"zh-Hans"_s << kConnected << QStringList{u"Anna"_s}
            << u"已连接 Anna · 局域网直连"_s;
        // Placeholders carry no numbers, so arguments are used strictly from left to right: Editor
        // goes into the first, Return into the second. A translation therefore has to keep the
        // order of its source.
        QTest::newRow("two arguments en")
            << u"en"_s << kSentKey << QStringList{u"Editor"_s, u"Return"_s}
            << u"Sent to Editor: the Return key"_s;
        QTest::newRow("two arguments zh-Hans")
            << u"zh-Hans"_s << kSentKey << QStringList{u"Editor"_s, u"回车"_s}
            << u"已向 Editor 发出回车键"_s;
        QTest::newRow("missing key returned")
            << u"en"_s << u"没有这个文字"_s << QStringList() << u"没有这个文字"_s;
        // A key without a table entry stands in for its own translation and still goes through
        // formatting, giving 没有 a 和 b instead of bare placeholders.
        QTest::newRow("missing key used as format")
            << u"en"_s << u"没有 %@ 和 %@"_s << QStringList{u"a"_s, u"b"_s} << u"没有 a 和 b"_s;
        // With an empty argument list formatting is skipped entirely, so even %% stays doubled.
        // Compare the "double percent" row of format_data(), where one argument is given and 100%%
        // becomes 100%.
        QTest::newRow("no arguments: placeholder stays")
            << u"en"_s << u"没有 %@ 100%% %"_s << QStringList() << u"没有 %@ 100%% %"_s;
        // Only the filling in is skipped; the table lookup still happens, as the English wording
        // shows.
        QTest::newRow("no arguments: table format stays")
            << u"en"_s << kConnected << QStringList()
            << u"Connected to %@ · Direct link on the local network"_s;
        QTest::newRow("version") << u"en"_s << u"版本 %@（构建 %@）"_s
                                 << QStringList{u"1.2"_s, u"7"_s} << u"Version 1.2 (Build 7)"_s;
    }
    void text() {
        QFETCH(QString, language);
        QFETCH(QString, source);
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        m_defaults.values.insert(kKey, language);
        QCOMPARE(L10n::text(source, arguments), expected);
    }

    // The rules amount to one scan from left to right: %@ takes the next argument, %% gives a
    // single percent sign, and a percent sign before anything else is copied as it is.
    void format_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");

        QTest::newRow("in order") << u"%@-%@"_s << QStringList{u"1"_s, u"2"_s} << u"1-2"_s;
        QTest::newRow("adjacent") << u"%@%@"_s << QStringList{u"a"_s, u"b"_s} << u"ab"_s;
        QTest::newRow("double percent") << u"%@ 100%%"_s << QStringList{u"x"_s} << u"x 100%"_s;
        // The scan consumes %% first and emits one percent sign, so the @ after it is plain text.
        // Looking for %@ first would put the argument in the wrong place.
        QTest::newRow("double percent before @") << u"%%@ %@"_s << QStringList{u"x"_s} << u"%@ x"_s;
        QTest::newRow("lone percent stays") << u"50% %@ %"_s << QStringList{u"x"_s} << u"50% x %"_s;
        QTest::newRow("other specifier stays")
            << u"%d %s %@"_s << QStringList{u"x"_s} << u"%d %s x"_s;
        // Inserted text is not scanned again. Replacing placeholders one after the other in the
        // growing result would put "b" into the %@ that came with the first argument.
        QTest::newRow("argument not re-read as format")
            << u"%@ %@"_s << QStringList{u"%@%%"_s, u"b"_s} << u"%@%% b"_s;
        // Too few arguments are no error: the placeholders left over become empty. The next row is
        // the opposite case, where surplus arguments are dropped.
        QTest::newRow("missing argument is empty")
            << u"[%@][%@]"_s << QStringList{u"a"_s} << u"[a][]"_s;
        QTest::newRow("extra arguments ignored")
            << u"[%@]"_s << QStringList{u"a"_s, u"b"_s} << u"[a]"_s;
        QTest::newRow("multi-line and non-BMP argument")
            << u"「%@」"_s << QStringList{u"a\nb 😀"_s} << u"「a\nb 😀」"_s;
        QTest::newRow("empty format") << QString() << QStringList{u"a"_s} << QString();
    }
    void format() {
        QFETCH(QString, format);
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QCOMPARE(L10n::format(format, arguments), expected);
    }

    // Here "language" is the one to translate into; the language of the displayed text is not
    // passed, so retranslate() has to find it by matching the text against what it knows.
    void retranslate_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("displayed");
        QTest::addColumn<QString>("expected");

        // Plain texts: the exact pass.
        QTest::newRow("plain en -> zh-Hans")
            << u"zh-Hans"_s << u"Handshake timed out"_s << u"握手超时"_s;
        QTest::newRow("plain zh-Hans -> en")
            << u"en"_s << u"握手超时"_s << u"Handshake timed out"_s;
        // Text already in the current language must come back unchanged, so callers can
        // retranslate without first checking which language they hold.
        QTest::newRow("plain en stays en")
            << u"en"_s << u"Handshake timed out"_s << u"Handshake timed out"_s;
        QTest::newRow("plain zh-Hans stays zh-Hans")
            << u"zh-Hans"_s << u"握手超时"_s << u"握手超时"_s;

        // One placeholder: the pattern pass.
        QTest::newRow("one placeholder en -> zh-Hans")
            << u"zh-Hans"_s << u"Connected to Anna's iPhone · Direct link on the local network"_s
            << u"已连接 Anna's iPhone · 局域网直连"_s;
        QTest::newRow("one placeholder zh-Hans -> en")
            << u"en"_s << u"已连接 Anna's iPhone · 局域网直连"_s
            << u"Connected to Anna's iPhone · Direct link on the local network"_s;
        QTest::newRow("one placeholder en round trip")
            << u"en"_s << u"Connected to Anna · Direct link on the local network"_s
            << u"Connected to Anna · Direct link on the local network"_s;
        QTest::newRow("one placeholder zh-Hans round trip")
            << u"zh-Hans"_s << u"已连接 Anna · 局域网直连"_s
            << u"已连接 Anna · 局域网直连"_s;
        // A placeholder may stand for no text at all: "Forget " is recognised with an empty
        // argument, and the space after the word is kept.
        QTest::newRow("empty argument") << u"zh-Hans"_s << u"Forget "_s << u"忘记 "_s;
        // The argument must come through literally both when it is captured and when it is put
        // back; treated as a replacement pattern, $1 would be expanded.
        QTest::newRow("argument with regex characters")
            << u"en"_s << u"直连监听失败：a.*b (c) [d] $1 \\e ^"_s
            << u"The direct link listener failed: a.*b (c) [d] $1 \\e ^"_s;
        // The captured "%@ 100%" is inserted as data, so its own placeholder is not taken for one
        // waiting to be filled.
        QTest::newRow("argument with placeholder and percent")
            << u"zh-Hans"_s << u"Forget %@ 100%"_s << u"忘记 %@ 100%"_s;

        // Two placeholders: the captures fill the key's translation in order.
        QTest::newRow("two placeholders zh-Hans -> en")
            << u"en"_s << u"已向 Text Editor 发出回车键"_s
            << u"Sent to Text Editor: the Return key"_s;
        // "Return" is a known text and becomes 回车, while "Text Editor" is not one and stays.
        // text() differs here: it inserts its arguments as they are given.
        QTest::newRow("two placeholders en -> zh-Hans")
            << u"zh-Hans"_s << u"Sent to Text Editor: the Return key"_s
            << u"已向 Text Editor 发出回车键"_s;

        // Arguments that are known texts themselves are translated with the text around them.
        QTest::newRow("plain text argument zh-Hans -> en")
            << u"en"_s << u"直连断开，等待自动重连（握手超时）"_s
            << u"Direct link lost: Handshake timed out · Waiting to reconnect automatically"_s;
        QTest::newRow("plain text argument en -> zh-Hans")
            << u"zh-Hans"_s
            << u"Direct link lost: Handshake timed out · Waiting to reconnect automatically"_s
            << u"直连断开，等待自动重连（握手超时）"_s;
        // The argument is itself a filled-in format with a known text inside. 握手超时 becomes
        // "Handshake timed out", that fills "Couldn't start the direct link: …", and the result
        // fills the outer sentence, so one level of translation would not do.
        QTest::newRow("format argument two levels deep")
            << u"en"_s << u"直连断开，等待自动重连（无法启动直连：握手超时）"_s
            << u"Direct link lost: Couldn't start the direct link: Handshake timed out · Waiting to reconnect automatically"_s;
        QTest::newRow("argument that is no known text stays")
            << u"en"_s << u"直连断开，等待自动重连（Connection reset by peer 42）"_s
            << u"Direct link lost: Connection reset by peer 42 · Waiting to reconnect automatically"_s;
        QTest::newRow("two placeholders round trip")
            << u"en"_s << u"Version 1.0 (Build 42)"_s << u"Version 1.0 (Build 42)"_s;
        QTest::newRow("two placeholders, version en -> zh-Hans")
            << u"zh-Hans"_s << u"Version 1.0 (Build —)"_s << u"版本 1.0（构建 —）"_s;
        // The separator ": the " occurs twice, so the split is ambiguous. The shortest first
        // capture gives "A" and "B: the C"; a greedy one would give "A: the B" and "C".
        QTest::newRow("earlier group takes the shortest text")
            << u"zh-Hans"_s << u"Sent to A: the B: the C key"_s << u"已向 A 发出B: the C键"_s;

        // Arguments that span lines.
        QTest::newRow("multi-line argument en -> zh-Hans")
            << u"zh-Hans"_s << u"Couldn't start the direct link: line one\nline two\r\nthree"_s
            << u"无法启动直连：line one\nline two\r\nthree"_s;
        // In a regular expression a dot does not match a line break by default, so a pattern
        // without that option would miss this sentence and leave it in Chinese.
        QTest::newRow("multi-line argument zh-Hans -> en")
            << u"en"_s << u"直连断开，等待自动重连（first\nsecond）"_s
            << u"Direct link lost: first\nsecond · Waiting to reconnect automatically"_s;
        // A plain $ in a regular expression also matches just before a final line break, which
        // would drop the break from the captured name.
        QTest::newRow("argument ending in a line break keeps it")
            << u"zh-Hans"_s << u"Forget Anna\n"_s << u"忘记 Anna\n"_s;
        QTest::newRow("Unicode line separator in argument")
            << u"zh-Hans"_s << u"Forget A\u2028B"_s << u"忘记 A\u2028B"_s;

        // Texts that are no known text.
        QTest::newRow("unknown text unchanged (en)")
            << u"en"_s << u"Hello there"_s << u"Hello there"_s;
        QTest::newRow("unknown text unchanged (zh-Hans)")
            << u"zh-Hans"_s << u"随便什么"_s << u"随便什么"_s;
        QTest::newRow("empty text unchanged") << u"en"_s << QString() << QString();
        // A pattern has to cover the text from its first character to its last; otherwise any
        // message that quotes a known sentence would be partly rewritten.
        QTest::newRow("literal must match whole text")
            << u"zh-Hans"_s << u"Note: Connected to A · Direct link on the local network"_s
            << u"Note: Connected to A · Direct link on the local network"_s;
        QTest::newRow("trailing text is no match")
            << u"zh-Hans"_s << u"Handshake timed out."_s << u"Handshake timed out."_s;
        QTest::newRow("case matters")
            << u"zh-Hans"_s << u"handshake timed out"_s << u"handshake timed out"_s;
        QTest::newRow("unknown text with percent unchanged")
            << u"en"_s << u"100% %@ %%"_s << u"100% %@ %%"_s;
        // The source key counts as known text, although neither table displays that wording. Its
        // %@ survives as an ordinary part of the text.
        QTest::newRow("source format without arguments")
            << u"en"_s << kConnected << u"Connected to %@ · Direct link on the local network"_s;
    }
    void retranslate() {
        QFETCH(QString, language);
        QFETCH(QString, displayed);
        QFETCH(QString, expected);
        m_defaults.values.insert(kKey, language);
        QCOMPARE(L10n::retranslate(displayed), expected);
    }

    // The status line of a link, stored in one language and shown after a switch.
    void retranslateAfterLanguageSwitch() {
        m_defaults.values.insert(kKey, u"en"_s);
        const QString stored = L10n::text(kConnected, {u"Anna's\niPhone"_s});
        QCOMPARE(stored, u"Connected to Anna's\niPhone · Direct link on the local network"_s);
        // Only the setting changes; the stored string stays English, so it has to be recognised
        // while zh-Hans is the current language.
        m_defaults.values.insert(kKey, u"zh-Hans"_s);
        const QString shown = L10n::retranslate(stored);
        QCOMPARE(shown, u"已连接 Anna's\niPhone · 局域网直连"_s);
        m_defaults.values.insert(kKey, u"en"_s);
        // Going back yields exactly the first string, line break in the name included, so repeated
        // switching does not wear the text down.
        QCOMPARE(L10n::retranslate(shown), stored);
    }

    // An absent version or build is shown as a dash, so the sentence keeps its shape in both
    // languages.
    void appVersion_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("expected");

        QTest::newRow("both en") << u"en"_s << u"0.1.0"_s << u"42"_s
                                 << u"Version 0.1.0 (Build 42)"_s;
        QTest::newRow("both zh-Hans")
            << u"zh-Hans"_s << u"0.1.0"_s << u"42"_s << u"版本 0.1.0（构建 42）"_s;
        QTest::newRow("no build") << u"en"_s << u"0.1.0"_s << QString()
                                  << u"Version 0.1.0 (Build —)"_s;
        QTest::newRow("no version")
            << u"zh-Hans"_s << QString() << u"42"_s << u"版本 —（构建 42）"_s;
        QTest::newRow("neither") << u"en"_s << QString() << QString() << u"Version — (Build —)"_s;
        // Version and build are inserted literally: the %@ inside the version does not swallow the
        // build, and %% is not reduced to one sign.
        QTest::newRow("percent in version")
            << u"en"_s << u"1%@"_s << u"%%"_s << u"Version 1%@ (Build %%)"_s;
    }
    void appVersion() {
        QFETCH(QString, language);
        QFETCH(QString, version);
        QFETCH(QString, build);
        QFETCH(QString, expected);
        m_defaults.values.insert(kKey, language);
        QCOMPARE(AppVersion::text(version, build), expected);
    }

    // The real version and build vary from build to build, so only the fixed frame of the English
    // line is checked, and that no placeholder was left unfilled.
    void appVersionFromBuild() {
        m_defaults.values.insert(kKey, u"en"_s);
        const QString line = AppVersion::text();
        QVERIFY2(line.startsWith(u"Version "_s) && line.endsWith(u")"_s), qPrintable(line));
        QVERIFY(!line.contains(u"%@"_s));
    }

    void defaultsFallBackToSettings() {
        L10n::setDefaults(nullptr);
        // dynamic_cast on a pointer gives null for any other type, so this checks that withdrawing
        // the fake store brings a SettingsDefaults into use.
        QVERIFY(dynamic_cast<SettingsDefaults *>(&L10n::defaults()));
        L10n::setDefaults(&m_defaults);
        // Compares addresses, which shows that the very object passed in is used and not a copy.
        // The cast gives both sides the same pointer type, as QCOMPARE requires.
        QCOMPARE(&L10n::defaults(), static_cast<Defaults *>(&m_defaults));
    }

    void stringTableParse_data() {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("entries"); // source, translation, ...

        // Wraps a body in a TS document. Contexts are left to the rows, since their names and
        // closing tags are part of what is tested.
        const auto ts = [](const char *body) -> QByteArray {
            return QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE TS><TS "
                              "version=\"2.1\">") +
                   body + "</TS>";
        };
        // 乙 stands before 甲 in the document and must do so in the result: entries keep document
        // order and are not sorted by source.
        QTest::newRow("entries in order")
            << ts("<context><name>Localizable</name>"
                  "<message><source>乙</source><translation>B</translation></message>"
                  "<message><source>甲</source><translation>A</translation></message></context>")
            << true << QStringList{u"乙"_s, u"B"_s, u"甲"_s, u"A"_s};
        QTest::newRow("escaped characters and line breaks")
            << ts("<context><name>Localizable</name><message><source>&lt;a&gt; &amp;\n二"
                  "</source><translation>&lt;a&gt; &amp;\nB</translation></message></context>")
            << true << QStringList{u"<a> &\n二"_s, u"<a> &\nB"_s};
        // Of the five messages only 戊 has a finished, non-empty translation. A dropped one stays
        // unknown to the table, so a lookup can fall back to its source text.
        QTest::newRow("unfinished, empty and missing translations left out")
            << ts("<context><name>Localizable</name>"
                  "<message><source>甲</source><translation type=\"unfinished\">A</translation>"
                  "</message><message><source>乙</source><translation></translation></message>"
                  "<message><source>丙</source></message>"
                  "<message><source>丁</source><translation type=\"obsolete\">D</translation>"
                  "</message>"
                  "<message><source>戊</source><translation>E</translation></message></context>")
            << true << QStringList{u"戊"_s, u"E"_s};
        // The same source appears first in another context with translation X; getting A shows
        // that the context name decides, not the position. The trailing comment element must not
        // disturb the entry.
        QTest::newRow("other contexts ignored")
            << ts("<context><name>Other</name><message><source>甲</source>"
                  "<translation>X</translation></message></context>"
                  "<context><name>Localizable</name><message><source>甲</source>"
                  "<translation>A</translation><comment>c</comment></message></context>")
            << true << QStringList{u"甲"_s, u"A"_s};
        QTest::newRow("first of a duplicate wins")
            << ts("<context><name>Localizable</name>"
                  "<message><source>甲</source><translation>A</translation></message>"
                  "<message><source>甲</source><translation>B</translation></message></context>")
            << true << QStringList{u"甲"_s, u"A"_s};
        // The whole plural message is skipped, nested forms included, and reading has to resume at
        // the right place for 甲 to be found.
        QTest::newRow("plural forms left out, the rest kept")
            << ts("<context><name>Localizable</name>"
                  "<message numerus=\"yes\"><source>%n 个</source><translation>"
                  "<numerusform>%n item</numerusform><numerusform>%n items</numerusform>"
                  "</translation></message>"
                  "<message><source>甲</source><translation>A</translation></message></context>")
            << true << QStringList{u"甲"_s, u"A"_s};
        // The context is never closed, so the error shows up only after 甲 has been read
        // completely. The table must still be empty: a failed parse leaves no partial result.
        QTest::newRow("not well-formed")
            << ts("<context><name>Localizable</name><message><source>甲</source>"
                  "<translation>A</translation></message>")
            << false << QStringList();
        QTest::newRow("not a TS document") << QByteArray("<html/>") << false << QStringList();
        QTest::newRow("empty") << QByteArray() << false << QStringList();
        // The length is passed explicitly because the first byte is zero; taken as a C string, the
        // data would end there and repeat the "empty" row.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe<TS>", 7) << false << QStringList();
    }
    void stringTableParse() {
        QFETCH(QByteArray, xml);
        QFETCH(bool, ok);
        QFETCH(QStringList, entries);
        StringTable table;
        QCOMPARE(table.parse(xml), ok);
        QStringList flat;
        // Flattened to source, translation, source, translation, so one list comparison checks
        // content, order and count together.
        for (const auto &entry : table.entries()) {
            flat << entry.source << entry.translation;
        }
        QCOMPARE(flat, entries);
        // The map is a second view of the same entries. Two strings make one entry, so four flat
        // strings mean a map of two, and a size mismatch would show the views drifting apart.
        QCOMPARE(table.map().size(), entries.size() / 2);
    }

    // A table that cannot be opened is reported through the return value and leaves the object
    // empty but usable.
    void stringTableMissingFile() {
        StringTable table;
        QVERIFY(!table.load(u":/l10n/no_such_table.ts"_s));
        QVERIFY(table.isEmpty());
    }

private:
    // L10n keeps the address of this object between init() and cleanup(), and tests change the
    // language by writing to it directly. It is a member so that it outlives each single run.
    FakeDefaults m_defaults;
};

// Generates a main() without an application object, so tests added here must not depend on one or
// on its event loop.
QTEST_APPLESS_MAIN(TestL10n)
#include "tst_l10n.moc"
