#pragma once

#include <QWidget>

class LanguageSettings;
class QComboBox;
class QLabel;

// The interface language: follow the system, Simplified Chinese or English, bound both ways
// to a LanguageSettings (the shared one unless given).
class InterfaceLanguagePicker : public QWidget {
    Q_OBJECT
public:
    explicit InterfaceLanguagePicker(QWidget *parent = nullptr);
    explicit InterfaceLanguagePicker(LanguageSettings &settings, QWidget *parent = nullptr);

    QComboBox *comboBox() const { return m_combo; }
    QLabel *titleLabel() const { return m_title; }

private:
    void render();

    LanguageSettings &m_settings;
    QLabel *m_title;
    QComboBox *m_combo;
};
