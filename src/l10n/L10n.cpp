#include "L10n.h"

#include "Defaults.h"
#include "StringTable.h"

#include <QLocale>
#include <QMutex>
#include <QRegularExpression>

#include <atomic>
#include <optional>

using namespace Qt::StringLiterals;

// Registers the compiled-in tables; a no-op when the linker already kept their initializer.
static void initL10nResources() {
    Q_INIT_RESOURCE(l10n_tables);
}

namespace {

const QString kEn = u"en"_s;
const QString kZhHans = u"zh-Hans"_s;
const QString kPlaceholder = u"%@"_s;

// One entry of a table whose translation is a format, ready for the pattern pass. The tables
// never change after loading, so every pattern is compiled once per process.
struct Pattern {
    QString key;
    QString head; // literal text before the first placeholder
    QString tail; // literal text after the last placeholder
    qsizetype literalLength = 0;
    QRegularExpression expression;
};

struct Tables {
    StringTable en;
    StringTable zhHans;
    // The tables that could be loaded, in the order "en", "zh-Hans": translation -> key
    // (the first key in file order when two keys share a translation).
    QList<QHash<QString, QString>> exact;
    QList<Pattern> patterns;
};

void addReverse(Tables &tables, const StringTable &table) {
    QHash<QString, QString> exact;
    for (const auto &entry : table.entries()) {
        if (!exact.contains(entry.translation)) {
            exact.insert(entry.translation, entry.source);
        }
        if (!entry.translation.contains(kPlaceholder)) {
            continue;
        }
        const QStringList pieces = entry.translation.split(kPlaceholder);
        QString pattern = u"^"_s;
        Pattern p;
        p.key = entry.source;
        p.head = pieces.first();
        p.tail = pieces.last();
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0) {
                pattern += u"(.*?)"_s;
            }
            pattern += QRegularExpression::escape(pieces.at(i));
            p.literalLength += pieces.at(i).size();
        }
        // \z rather than $: $ would also match before a final line break, which would then be
        // dropped from the last argument.
        pattern += u"\\z"_s;
        p.expression = QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption);
        if (!p.expression.isValid()) {
            continue;
        }
        p.expression.optimize();
        tables.patterns.append(std::move(p));
    }
    tables.exact.append(std::move(exact));
}

const Tables &tables() {
    // A function-local static: built once, safely, by whichever thread asks first.
    static const Tables instance = [] {
        initL10nResources();
        Tables t;
        t.en.load(u":/l10n/quillcast_en.ts"_s);
        t.zhHans.load(u":/l10n/quillcast_zh_Hans.ts"_s);
        for (const StringTable *table : {&t.en, &t.zhHans}) {
            if (!table->isEmpty()) {
                addReverse(t, *table);
            }
        }
        return t;
    }();
    return instance;
}

std::atomic<Defaults *> g_defaults{nullptr};

QMutex g_languagesMutex;
std::optional<QStringList> g_systemLanguages;
std::optional<QString>
    g_systemCode; // the table the system languages name (empty: none), once worked out

QStringList systemLanguages() {
    {
        QMutexLocker lock(&g_languagesMutex);
        if (g_systemLanguages) {
            return *g_systemLanguages;
        }
    }
    // Asked once: building the list costs more than the rest of a lookup, and the user's
    // language preferences do not change under a running program.
    static const QStringList languages = QLocale::system().uiLanguages();
    return languages;
}

// The table that serves a system UI language, if any. Traditional Chinese (zh-TW, zh-HK,
// zh-Hant) has no table of its own and does not take the Simplified one.
std::optional<QString> matchLanguage(QString language) {
    language.replace(u'_', u'-');
    const QStringList parts = language.split(u'-');
    const QString primary = parts.first().toLower();
    if (primary == "en"_L1) {
        return kEn;
    }
    if (primary != "zh"_L1) {
        return std::nullopt;
    }
    if (parts.size() == 1) {
        return kZhHans;
    }
    const QString second = parts.at(1).toLower();
    if (second == "hans"_L1 || second == "cn"_L1 || second == "sg"_L1) {
        return kZhHans;
    }
    return std::nullopt;
}

const QHash<QString, QString> &emptyTable() {
    static const QHash<QString, QString> empty;
    return empty;
}

std::optional<QString> g_posixLocale; // replaces the environment's, for tests

std::optional<QString> storedChoice() {
    const std::optional<QString> stored = L10n::defaults().string(u"interfaceLanguage"_s);
    if (stored && (*stored == kEn || *stored == kZhHans)) {
        return stored;
    }
    return std::nullopt;
}

// The table that the first matching system UI language names, or empty when none does.
QString systemMatch() {
    {
        QMutexLocker lock(&g_languagesMutex);
        if (g_systemCode) {
            return *g_systemCode;
        }
    }
    QString resolved;
    for (const QString &language : systemLanguages()) {
        if (const auto code = matchLanguage(language)) {
            resolved = *code;
            break;
        }
    }
    QMutexLocker lock(&g_languagesMutex);
    g_systemCode = resolved;
    return resolved;
}

// The locale of messages as POSIX defines it: LC_ALL, else LC_MESSAGES, else LANG; unset is C.
bool posixLocaleIsC() {
    QString name;
    {
        QMutexLocker lock(&g_languagesMutex);
        if (g_posixLocale) {
            name = *g_posixLocale;
        } else {
            for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
                name = qEnvironmentVariable(variable);
                if (!name.isEmpty()) {
                    break;
                }
            }
        }
    }
    if (name.isEmpty()) {
        return true;
    }
    const QString base = name.section(u'.', 0, 0).section(u'@', 0, 0);
    return base == "C"_L1 || base == "POSIX"_L1;
}

} // namespace

namespace L10n {

QString languageCode() {
    const std::optional<QString> stored = storedChoice();
    if (stored) {
        return *stored;
    }
    const QString matched = systemMatch();
    return matched.isEmpty() ? kZhHans : matched;
}

QString terminalLanguageCode() {
    const std::optional<QString> stored = storedChoice();
    if (stored) {
        return *stored;
    }
    const QString matched = systemMatch();
    if (!matched.isEmpty()) {
        return matched;
    }
    return posixLocaleIsC() ? kEn : kZhHans;
}

QString terminalText(const QString &source, const QStringList &arguments) {
    return textIn(bundleFor(terminalLanguageCode()), source, arguments);
}

QString terminalRetranslate(const QString &displayed) {
    return retranslateIn(bundleFor(terminalLanguageCode()), displayed);
}

void setPosixLocale(const QString &name) {
    QMutexLocker lock(&g_languagesMutex);
    g_posixLocale = name;
}

const QHash<QString, QString> &languageBundle() {
    return bundleFor(languageCode());
}

const QHash<QString, QString> &bundleFor(const QString &code) {
    const Tables &t = tables();
    if (code == kEn) {
        return t.en.map();
    }
    if (code == kZhHans) {
        return t.zhHans.map();
    }
    return emptyTable();
}

QString text(const QString &source, const QStringList &arguments) {
    return textIn(languageBundle(), source, arguments);
}

QString textIn(const QHash<QString, QString> &table, const QString &source,
               const QStringList &arguments) {
    const auto it = table.constFind(source);
    const QString &found = it == table.cend() ? source : *it;
    if (arguments.isEmpty()) {
        return found;
    }
    return format(found, arguments);
}

QString format(const QString &format, const QStringList &arguments) {
    QString result;
    result.reserve(format.size() + 16 * arguments.size());
    qsizetype next = 0;
    const qsizetype size = format.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = format.at(i);
        if (c == u'%' && i + 1 < size) {
            const QChar d = format.at(i + 1);
            if (d == u'@') {
                if (next < arguments.size()) {
                    result += arguments.at(next);
                }
                ++next;
                ++i;
                continue;
            }
            if (d == u'%') {
                result += u'%';
                ++i;
                continue;
            }
        }
        result += c;
    }
    return result;
}

namespace {

// Arguments are retranslated too ("Direct link lost (Connection closed)" carries a text of its
// own), a few levels deep: enough for every text we make, and a bound for a translation that
// is nothing but a placeholder.
constexpr int maximumArgumentDepth = 4;

QString retranslate(const QHash<QString, QString> &table, const QString &displayed, int depth);

} // namespace

QString retranslate(const QString &displayed) {
    return retranslate(languageBundle(), displayed, 0);
}

QString retranslateIn(const QHash<QString, QString> &table, const QString &displayed) {
    return retranslate(table, displayed, 0);
}

namespace {

QString retranslate(const QHash<QString, QString> &table, const QString &displayed, int depth) {
    const Tables &t = tables();
    if (t.exact.isEmpty()) {
        return textIn(table, displayed);
    }
    for (const auto &exact : t.exact) {
        const auto it = exact.constFind(displayed);
        if (it != exact.cend()) {
            return textIn(table, *it);
        }
    }
    for (const Pattern &p : t.patterns) {
        // Cheap literal checks first; most entries fail here without running the expression.
        if (displayed.size() < p.literalLength || !displayed.startsWith(p.head) ||
            !displayed.endsWith(p.tail)) {
            continue;
        }
        const QRegularExpressionMatch match = p.expression.match(displayed);
        if (!match.hasMatch()) {
            continue;
        }
        QStringList captured;
        captured.reserve(match.lastCapturedIndex());
        for (int group = 1; group <= match.lastCapturedIndex(); ++group) {
            const QString argument = match.captured(group);
            captured.append(depth < maximumArgumentDepth && !argument.isEmpty()
                                ? retranslate(table, argument, depth + 1)
                                : argument);
        }
        const auto it = table.constFind(p.key);
        return format(it == table.cend() ? p.key : *it, captured);
    }
    return textIn(table, displayed);
}

} // namespace

void setDefaults(Defaults *defaults) {
    g_defaults.store(defaults);
}

Defaults &defaults() {
    if (Defaults *set = g_defaults.load()) {
        return *set;
    }
    static SettingsDefaults settings;
    return settings;
}

void setSystemLanguages(const QStringList &languages) {
    QMutexLocker lock(&g_languagesMutex);
    g_systemLanguages = languages;
    g_systemCode.reset();
}

void resetSystemLanguages() {
    QMutexLocker lock(&g_languagesMutex);
    g_systemLanguages.reset();
    g_systemCode.reset();
    g_posixLocale.reset();
}

} // namespace L10n
