/*
 * Builds the tray menu's actions once, then only rewrites their texts, check mark and enabled
 * state. Changes to the link status, the last text or the autostart entry go through mark, which
 * folds a burst into one later renderNow; opening the menu or changing the language renders at
 * once. Clicks go the other way, to the model, the autostart entry, the window callback or the
 * application.
 */
#include "MenuContent.h"

#include "AutostartEntry.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "Mnemonic.h"
#include "PeerLink.h"
#include "ReceiverModel.h"

#include <QCoreApplication>
#include <QMenu>
#include <QTimer>

using namespace Qt::StringLiterals;

MenuContent::MenuContent(QMenu &menu, ReceiverModel &model, LanguageSettings &language,
                         AutostartEntry *autostart, std::function<void()> showWindow,
                         QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_autostartEntry(autostart) {
    m_status = menu.addAction(QString());
    m_status->setEnabled(false);
    m_version = menu.addAction(QString());
    m_version->setEnabled(false);
    m_show = menu.addAction(QString());
    m_copy = menu.addAction(QIcon::fromTheme(u"edit-copy"_s), QString());
    if (autostart) {
        m_autostart = menu.addAction(QString());
        m_autostart->setCheckable(true);
        // triggered comes from the user's click, not from setChecked, so rendering the check mark
        // never writes the entry.
        connect(m_autostart, &QAction::triggered, this, [this](bool on) {
            if (m_autostartEntry)
                m_autostartEntry->setEnabled(on);
        });
        // Emitted after a failed write too, so the next render sets the check mark back to the
        // state on disk.
        connect(autostart, &AutostartEntry::enabledChanged, this, &MenuContent::mark);
    }
    menu.addSeparator();
    m_quit = menu.addAction(QIcon::fromTheme(u"application-exit"_s), QString());

    connect(m_show, &QAction::triggered, this, [show = std::move(showWindow)] {
        if (show)
            show();
    });
    connect(m_copy, &QAction::triggered, &model, &ReceiverModel::copyText);
    connect(m_quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });
    // The desktop may have switched the entry off meanwhile.
    connect(&menu, &QMenu::aboutToShow, this, &MenuContent::renderNow);

    connect(&model.link(), &PeerLink::statusChanged, this, &MenuContent::mark);
    connect(&model, &ReceiverModel::lastTextChanged, this, &MenuContent::mark);
    connect(&language, &LanguageSettings::selectionChanged, this, &MenuContent::renderNow);
    renderNow();
}

void MenuContent::mark() {
    if (m_queued)
        return;
    m_queued = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before rendering, so a change arriving during the render queues another one.
        m_queued = false;
        renderNow();
    });
}

void MenuContent::renderNow() {
    // A menu item reads & as the mark of its shortcut letter.
    m_status->setText(L10n::retranslate(m_model.link().status()).replace(u'&', u"&&"_s));
    m_version->setText(AppVersion::text());
    // A letter for each item that does something: the menu opened by keyboard needs no arrows.
    m_show->setText(Mnemonic::withLetter(L10n::text(u"显示 Quillcast"_s), u'S'));
    m_copy->setText(Mnemonic::withLetter(L10n::text(u"复制最近文字"_s), u'C'));
    m_copy->setEnabled(!m_model.lastText().isEmpty());
    if (m_autostart) {
        m_autostart->setText(Mnemonic::withLetter(L10n::text(u"登录后自动启动"_s), u'L'));
        // Read from disk at each render; unchecked once the entry object is gone, as the QPointer
        // is then null.
        m_autostart->setChecked(m_autostartEntry && m_autostartEntry->isEnabled());
    }
    m_quit->setText(Mnemonic::withLetter(L10n::text(u"退出"_s), u'Q'));
}
