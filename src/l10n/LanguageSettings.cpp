/*
 * Holds the interface language choice in memory and in the defaults store, and signals observers
 * before and after each change.
 */
#include "LanguageSettings.h"

#include "Defaults.h"
#include "L10n.h"

LanguageSettings::LanguageSettings(Defaults &defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_selection(defaults.string(key).value_or(QStringLiteral("system"))) {}

LanguageSettings &LanguageSettings::shared() {
    // Never released: views may still observe it while the application shuts down.
    static LanguageSettings *instance = new LanguageSettings(L10n::defaults());
    return *instance;
}

void LanguageSettings::setSelection(const QString &selection) {
    Q_EMIT selectionAboutToChange();
    m_selection = selection;
    // Stored before selectionChanged goes out: locale() and the L10n lookups read the defaults,
    // not m_selection, so slots would otherwise still get the old language.
    m_defaults.setString(key, selection);
    Q_EMIT selectionChanged();
}

QLocale LanguageSettings::locale() {
    return QLocale(L10n::languageCode());
}
