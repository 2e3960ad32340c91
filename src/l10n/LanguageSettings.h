#pragma once

#include <QLocale>
#include <QObject>
#include <QString>

class Defaults;

// The user's choice of interface language: "system", "zh-Hans" or "en" (any other stored value
// is carried unchanged and looked up like "system"). Persisted under "interfaceLanguage".
class LanguageSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString selection READ selection WRITE setSelection NOTIFY selectionChanged)
public:
    static inline const QString key = QStringLiteral("interfaceLanguage");

    // Reads the stored choice; writes nothing.
    explicit LanguageSettings(Defaults &defaults, QObject *parent = nullptr);

    // The one instance of the process, on the lookup's defaults (L10n::defaults()).
    static LanguageSettings &shared();

    QString selection() const { return m_selection; }
    // Every assignment, also of the same value, notifies and writes: about to change, store,
    // write, changed.
    void setSelection(const QString &selection);

    // A locale for the resolved interface language, computed at each read.
    static QLocale locale();

Q_SIGNALS:
    void selectionAboutToChange();
    void selectionChanged();

private:
    Defaults &m_defaults;
    QString m_selection;
};
