#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

class Defaults;

// Lookup of the program's texts. Every user-visible text is written in the code as its
// Simplified Chinese source text, which is also its key in the string tables "en" and
// "zh-Hans" (resources/l10n/).
namespace L10n {

// The interface language: "en" or "zh-Hans" when the user chose one ("interfaceLanguage"),
// else the first of the system's UI languages that matches a table, else "zh-Hans".
// Resolved afresh on every call.
QString languageCode();

// The table for languageCode(), source text -> translation; empty when it cannot be loaded.
const QHash<QString, QString> &languageBundle();

// The text for source in the current interface language; the source itself when the table has
// no entry. With arguments, the text is a format whose %@ placeholders take them in order
// (%% stands for %); without arguments it is returned as it stands.
QString text(const QString &source, const QStringList &arguments = {});

// A text produced earlier by text() in any known language, or a source text, in the current
// interface language (placeholder arguments are recognised and carried over). A text that is
// no known text comes back unchanged.
QString retranslate(const QString &displayed);

// The table for a language code ("en", "zh-Hans"); empty for any other.
const QHash<QString, QString> &bundleFor(const QString &code);
// text() and retranslate() in the given table rather than the interface language's.
QString textIn(const QHash<QString, QString> &table, const QString &source,
               const QStringList &arguments = {});
QString retranslateIn(const QHash<QString, QString> &table, const QString &displayed);

// The command-line tools' own words (help, usage errors, the headless receiver's output) follow
// the POSIX locale instead: as languageCode(), but English where the system names no language
// of ours and the locale is C or POSIX (LC_ALL, else LC_MESSAGES, else LANG; none set is C).
// What the phone is sent, and the window, keep the interface language.
QString terminalLanguageCode();
QString terminalText(const QString &source, const QStringList &arguments = {});
QString terminalRetranslate(const QString &displayed);
// Replaces the POSIX locale's name for terminalLanguageCode() (tests); resetSystemLanguages()
// goes back to the environment.
void setPosixLocale(const QString &name);

// Fills the %@ placeholders of format with arguments, in order; %% stands for %.
QString format(const QString &format, const QStringList &arguments);

// The defaults that the lookup reads "interfaceLanguage" from. Until set, a SettingsDefaults.
// The object must outlive every lookup; nullptr goes back to the default.
void setDefaults(Defaults *defaults);
Defaults &defaults();

// The system's UI languages in order of preference (QLocale::system().uiLanguages() unless
// overridden, for tests). An empty list is a valid override.
void setSystemLanguages(const QStringList &languages);
void resetSystemLanguages();

} // namespace L10n

namespace AppVersion {
// "版本 %@（构建 %@）" with the short version and the build number, "—" for either when absent.
QString text();
// The same line for the given values; an empty value stands for an absent one.
QString text(const QString &shortVersion, const QString &build);
// The values themselves, empty when the build did not set them.
QString shortVersion();
QString buildNumber();
} // namespace AppVersion
