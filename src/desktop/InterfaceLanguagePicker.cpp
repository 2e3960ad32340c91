#include "InterfaceLanguagePicker.h"

#include "L10n.h"
#include "LanguageSettings.h"
#include "Mnemonic.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

using namespace Qt::StringLiterals;

InterfaceLanguagePicker::InterfaceLanguagePicker(QWidget *parent)
    : InterfaceLanguagePicker(LanguageSettings::shared(), parent) {}

InterfaceLanguagePicker::InterfaceLanguagePicker(LanguageSettings &settings, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_title(new QLabel(this))
    , m_combo(new QComboBox(this)) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_title->setTextFormat(Qt::PlainText);
    row->addWidget(m_title);
    row->addWidget(m_combo);
    row->addStretch(1);
    m_title->setBuddy(m_combo);
    // The two language names read the same in every language.
    m_combo->addItem(QString(), u"system"_s);
    m_combo->addItem(u"简体中文"_s, u"zh-Hans"_s);
    m_combo->addItem(u"English"_s, u"en"_s);
    m_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // activated: only the user's choice writes, not the picker following the setting.
    connect(m_combo, &QComboBox::activated, this, [this](int index) {
        m_settings.setSelection(m_combo->itemData(index).toString());
    });
    connect(&m_settings, &LanguageSettings::selectionChanged, this,
            &InterfaceLanguagePicker::render);
    render();
}

void InterfaceLanguagePicker::render() {
    m_title->setText(Mnemonic::withLetter(L10n::text(u"界面语言"_s), u'L'));
    m_combo->setItemText(0, L10n::text(u"跟随系统"_s));
    // A stored value that is none of the three matches no option.
    m_combo->setCurrentIndex(m_combo->findData(m_settings.selection()));
}
