#include "ReceiverView.h"

#include "AutostartEntry.h"
#include "InterfaceLanguagePicker.h"
#include "L10n.h"
#include "Mnemonic.h"
#include "LanguageSettings.h"
#include "PairingRecords.h"
#include "PeerLink.h"
#include "ReceiverModel.h"
#include "ReceivedList.h"
#include "WindowIcons.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFocusEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

QFont scaled(const QFont &base, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    if (base.pointSizeF() > 0)
        font.setPointSizeF(base.pointSizeF() * factor);
    else
        font.setPixelSize(qRound(base.pixelSize() * factor));
    font.setWeight(weight);
    return font;
}

// Captions and notes: the platform's secondary text colour.
void makeSecondary(QWidget *widget) {
    QPalette palette = widget->palette();
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.62f);
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

// Stored and received texts (names, statuses) are shown as typed, never as markup.
QLabel *plain(QLabel *label) {
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel *selectable(QLabel *label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
    return label;
}

// A label holding one link: the Tab that brings the focus chooses the link at once, so that
// Enter opens it and the next Tab leaves (a plain label wants a Tab of its own first, and
// Shift+Tab never leaves it).
class LinkLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void focusInEvent(QFocusEvent *event) override {
        QLabel::focusInEvent(event);
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
            QLabel::focusNextPrevChild(event->reason() == Qt::TabFocusReason);
    }
    // Its one link chosen, the next Tab or Shift+Tab leaves the label.
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
};

QString link(const QString &url, const QString &title) {
    return u"<a href=\""_s + url.toHtmlEscaped() + u"\">"_s + title.toHtmlEscaped() + u"</a>"_s;
}

QString website(const QString &pathAndQuery) {
    return u"https://"_s + QStringLiteral(QUILLCAST_WEBSITE_HOST) + pathAndQuery;
}

} // namespace

QString ReceiverView::websiteUrl() { return website(u"/quillcast/?v=1.0-5"_s); }
QString ReceiverView::helpUrl() { return website(u"/quillcast.html"_s); }
QString ReceiverView::privacyUrl() { return website(u"/quillcast-privacy.html"_s); }

ReceiverView::ReceiverView(ReceiverModel &model, LanguageSettings &language,
                           AutostartEntry *autostart, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_language(language)
    , m_autostartEntry(autostart) {
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(20);

    // 1. Header.
    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    m_symbol = plain(new QLabel(this));
    header->addWidget(m_symbol, 0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    m_title = plain(new QLabel(this));
    titles->addWidget(m_title);
    auto *versionRow = new QHBoxLayout;
    versionRow->setSpacing(6);
    m_version = selectable(plain(new QLabel(this)));
    m_edition = plain(new QLabel(this));
    for (QLabel *label : {m_version, m_edition}) {
        makeSecondary(label);
        versionRow->addWidget(label);
    }
    versionRow->addStretch(1);
    titles->addLayout(versionRow);
    m_tagline = plain(new QLabel(this));
    m_tagline->setWordWrap(true);
    makeSecondary(m_tagline);
    titles->addWidget(m_tagline);
    header->addLayout(titles, 1);
    stack->addLayout(header);

    // 2. Connection box.
    auto *connection = new QGroupBox(this);
    auto *connectionRow = new QHBoxLayout(connection);
    connectionRow->setContentsMargins(8, 8, 8, 8);
    auto *left = new QVBoxLayout;
    left->setSpacing(8);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    m_phoneSymbol = plain(new QLabel(connection));
    statusRow->addWidget(m_phoneSymbol, 0, Qt::AlignTop);
    m_linkStatus = plain(new QLabel(connection));
    m_linkStatus->setWordWrap(true);
    statusRow->addWidget(m_linkStatus, 1);
    left->addLayout(statusRow);
    m_hint = plain(new QLabel(connection));
    m_hint->setWordWrap(true);
    makeSecondary(m_hint);
    left->addWidget(m_hint);
    m_code = selectable(plain(new QLabel(connection)));
    left->addWidget(m_code);
    // Beside the phone page's panel, the buttons go under the code: three columns would leave
    // the status and the hint a few words a line.
    m_underCode = new QVBoxLayout;
    m_underCode->setSpacing(8);
    left->addLayout(m_underCode);
    connectionRow->addLayout(left, 1);
    // Room for a panel of the phone page's (its address and QR code), between the code and
    // the buttons.
    m_pageSlot = new QHBoxLayout;
    m_pageSlot->setContentsMargins(0, 0, 0, 0);
    connectionRow->addLayout(m_pageSlot);
    m_buttonsGap = new QSpacerItem(12, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    connectionRow->addSpacerItem(m_buttonsGap);
    m_buttons = new QVBoxLayout;
    m_buttons->setSpacing(8);
    m_buttons->addStretch(1);
    m_refresh = new QPushButton(connection);
    m_refresh->setIcon(QIcon::fromTheme(u"view-refresh"_s));
    m_buttons->addWidget(m_refresh, 0, Qt::AlignHCenter);
    m_remembered = new QPushButton(connection);
    m_rememberedMenu = new QMenu(m_remembered);
    m_remembered->setMenu(m_rememberedMenu);
    m_buttons->addWidget(m_remembered, 0, Qt::AlignHCenter);
    m_buttons->addStretch(1);
    connectionRow->addLayout(m_buttons);
    stack->addWidget(connection);

    // 3. Automatic input and the accessibility switch.
    auto *inputRow = new QHBoxLayout;
    inputRow->setSpacing(12);
    m_automatic = new QCheckBox(this);
    inputRow->addWidget(m_automatic);
    m_access = new QPushButton(this);
    inputRow->addWidget(m_access);
    inputRow->addStretch(1);
    auto *inputColumn = new QVBoxLayout;
    inputColumn->setSpacing(4);
    inputColumn->addLayout(inputRow);
    // Why texts stay in the list although automatic input is on: no desktop says it itself.
    m_accessOff = plain(new QLabel(this));
    m_accessOff->setWordWrap(true);
    makeSecondary(m_accessOff);
    m_accessOff->hide();
    inputColumn->addWidget(m_accessOff);
    stack->addLayout(inputColumn);

    // 4. The interface language, and starting at login at the end of its row.
    auto *languageRow = new QHBoxLayout;
    languageRow->setSpacing(12);
    m_picker = new InterfaceLanguagePicker(language, this);
    languageRow->addWidget(m_picker, 1);
    m_autostart = new QCheckBox(this);
    m_autostart->setVisible(autostart != nullptr);
    languageRow->addWidget(m_autostart);
    stack->addLayout(languageRow);

    // 5. The model's status.
    m_modelStatus = plain(new QLabel(this));
    m_modelStatus->setWordWrap(true);
    makeSecondary(m_modelStatus);
    stack->addWidget(m_modelStatus);

    // 6. Links.
    auto *links = new QHBoxLayout;
    links->setSpacing(16);
    for (QLabel **label : {&m_website, &m_help, &m_privacy}) {
        *label = new LinkLabel(this);
        (*label)->setTextFormat(Qt::RichText);
        // Tab reaches each link, Enter opens it.
        (*label)->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        (*label)->setFocusPolicy(Qt::StrongFocus);
        connect(*label, &QLabel::linkActivated, this,
                [](const QString &url) { QDesktopServices::openUrl(QUrl(url)); });
        links->addWidget(*label);
    }
    links->addStretch(1);
    stack->addLayout(links);

    // 7. Received list.
    m_receivedBox = new QGroupBox(this);
    auto *receivedLayout = new QVBoxLayout(m_receivedBox);
    receivedLayout->setContentsMargins(4, 4, 4, 4);
    m_receivedRows = new ReceivedListModel(this);
    m_receivedList = new ReceivedList(m_receivedBox);
    m_receivedList->setModel(m_receivedRows);
    m_receivedList->setFrameShape(QFrame::NoFrame);
    receivedLayout->addWidget(m_receivedList);
    stack->addWidget(m_receivedBox);
    connect(m_receivedList, &ReceivedList::appendRequested, &model, &ReceiverModel::appendToEditor);

    // 8. Editor.
    m_editorBox = new QGroupBox(this);
    auto *editorLayout = new QVBoxLayout(m_editorBox);
    editorLayout->setContentsMargins(4, 4, 4, 4);
    m_editor = new QPlainTextEdit(m_editorBox);
    m_editor->setMinimumHeight(90);
    // Tab leaves the editor: a dictated text has no use for tab characters.
    m_editor->setTabChangesFocus(true);
    editorLayout->addWidget(m_editor);
    stack->addWidget(m_editorBox, 1);

    // 9. Note.
    m_note = plain(new QLabel(this));
    m_note->setWordWrap(true);
    makeSecondary(m_note);
    stack->addWidget(m_note);

    // 10. Footer.
    auto *footer = new QHBoxLayout;
    m_footer = plain(new QLabel(this));
    m_footer->setWordWrap(true);
    makeSecondary(m_footer);
    footer->addWidget(m_footer, 1);
    m_copy = new QPushButton(this);
    m_copy->setIcon(QIcon::fromTheme(u"edit-copy"_s));
    footer->addWidget(m_copy);
    stack->addLayout(footer);

    applyFonts();

    // Actions: each calls one operation of the model or the link.
    PeerLink &peer = model.link();
    connect(m_refresh, &QPushButton::clicked, &peer, &PeerLink::refreshPairingCode);
    connect(m_automatic, &QCheckBox::clicked, &model, &ReceiverModel::setAutomaticInput);
    connect(m_access, &QPushButton::clicked, &model, &ReceiverModel::requestAccess);
    connect(m_copy, &QPushButton::clicked, &model, &ReceiverModel::copyText);
    // Enter presses the focused button, as Space does (outside a dialog Qt's buttons take Space
    // only).
    for (QPushButton *button : {m_refresh, m_remembered, m_access, m_copy})
        button->setAutoDefault(true);
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = m_editor->toPlainText();
        if (text != m_model.lastText())
            m_model.setLastText(text);
    });
    if (autostart) {
        connect(m_autostart, &QCheckBox::clicked, this, [this](bool on) {
            if (!m_autostartEntry)
                return;
            const QString error = m_autostartEntry->setEnabled(on);
            if (!error.isEmpty())
                m_autostart->setToolTip(error);
        });
        connect(autostart, &AutostartEntry::enabledChanged, this, [this] { mark(PartAutostart); });
    }

    // Observation.
    connect(&peer, &PeerLink::statusChanged, this, [this] { mark(PartLinkStatus); });
    connect(&peer, &PeerLink::pairingCodeChanged, this, [this] { mark(PartPairingCode); });
    connect(&peer, &PeerLink::rememberedChanged, this, [this] { mark(PartRemembered); });
    connect(&model, &ReceiverModel::statusChanged, this, [this] { mark(PartModelStatus); });
    connect(&model, &ReceiverModel::automaticInputChanged, this, [this] { mark(PartAutomaticInput); });
    connect(&model, &ReceiverModel::receivedChanged, this, [this] { mark(PartReceived); });
    connect(&model, &ReceiverModel::lastTextChanged, this, [this] { mark(PartEditor); });
    // A new language: every text at once, in the same turn as the picker.
    connect(&language, &LanguageSettings::selectionChanged, this, [this] {
        m_dirty = PartAll;
        renderNow();
    });
    renderNow();
}

void ReceiverView::mark(unsigned parts) {
    m_dirty |= parts;
    if (m_renderQueued)
        return;
    m_renderQueued = true;
    // Once per turn of the event loop, however many changes the turn brought.
    QTimer::singleShot(0, this, [this] {
        m_renderQueued = false;
        render();
    });
}

void ReceiverView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    render();
}

void ReceiverView::renderNow() {
    const unsigned dirty = m_dirty;
    m_dirty = 0;
    if (dirty & PartTexts)
        renderTexts();
    if (dirty & (PartTexts | PartLinkStatus))
        m_linkStatus->setText(L10n::retranslate(m_model.link().status()));
    if (dirty & PartPairingCode)
        m_code->setText(m_model.link().pairingCode());
    if (dirty & (PartTexts | PartRemembered))
        renderRemembered();
    if (dirty & (PartTexts | PartModelStatus))
        m_modelStatus->setText(L10n::retranslate(m_model.status()));
    if (dirty & PartAutomaticInput)
        m_automatic->setChecked(m_model.automaticInput());
    // Asked again whenever a text, a request or the switch changed the status.
    if (dirty & (PartTexts | PartAutomaticInput | PartModelStatus)) {
        m_accessOff->setText(L10n::text(u"辅助功能未开启，新文字只会加入接收列表"_s));
        m_accessOff->setVisible(m_model.automaticInput() && !m_model.canEnterText());
    }
    if (dirty & PartReceived)
        renderReceived();
    if (dirty & PartEditor)
        renderEditor();
    if ((dirty & (PartTexts | PartAutostart)) && m_autostartEntry) {
        m_autostart->setText(Mnemonic::withLetter(L10n::text(u"登录后自动启动"_s), u'S'));
        m_autostart->setChecked(m_autostartEntry->isEnabled());
    }
}

void ReceiverView::render() {
    // A hidden window is drawn when it shows again.
    if (!isVisible() || m_dirty == 0)
        return;
    renderNow();
}

void ReceiverView::renderTexts() {
    m_title->setText(L10n::text(u"Quillcast"_s));
    m_version->setText(AppVersion::text());
    m_edition->setText(L10n::text(u"官网版"_s));
    m_tagline->setText(L10n::text(u"在 iPhone 上说，直接输入 Mac"_s));
    m_hint->setText(L10n::text(u"无路由器可用 · 两端开启 Wi-Fi、蓝牙；首次输入配对码"_s));
    m_refresh->setText(Mnemonic::withLetter(L10n::text(u"刷新配对码"_s), u'R'));
    m_automatic->setText(Mnemonic::withLetter(L10n::text(u"自动输入到当前输入框"_s), u'T'));
    m_access->setText(Mnemonic::withLetter(L10n::text(u"辅助功能权限"_s), u'A'));
    m_website->setText(link(websiteUrl(), L10n::text(u"官网与安装版本"_s)));
    m_help->setText(link(helpUrl(), L10n::text(u"帮助与支持"_s)));
    m_privacy->setText(link(privacyUrl(), L10n::text(u"隐私政策"_s)));
    m_receivedBox->setTitle(Mnemonic::withLetter(L10n::text(u"接收列表"_s), u'V'));
    m_receivedList->setButtonText(L10n::text(u"追加到编辑框"_s));
    fitReceivedList();
    m_editorBox->setTitle(Mnemonic::withLetter(L10n::text(u"编辑与复制"_s), u'E'));
    m_note->setText(L10n::text(
        u"手动模式下新文字不会覆盖编辑框，复制后不清空。自动输入成功发出时会清空编辑框，原文保留在接收列表。退出前请保存需要保留的文字。"_s));
    m_footer->setText(L10n::text(u"关闭窗口后，菜单栏接收器仍继续运行。"_s));
    m_copy->setText(Mnemonic::withLetter(L10n::text(u"复制文字"_s), u'C'));
    setLocale(LanguageSettings::locale());
}

void ReceiverView::renderRemembered() {
    const QList<RememberedDevice> &devices = m_model.link().remembered();
    m_remembered->setVisible(!devices.isEmpty());
    m_remembered->setText(
        Mnemonic::withLetter(L10n::text(u"已记住 %@ 台设备"_s, {QString::number(devices.size())}), u'D'));
    m_rememberedMenu->clear();
    for (const RememberedDevice &device : devices) {
        QAction *forget = m_rememberedMenu->addAction(
            QIcon::fromTheme(u"edit-delete"_s),
            // A menu item reads & as the mark of its shortcut letter.
            L10n::text(u"忘记 %@"_s, {device.name}).replace(u'&', u"&&"_s));
        const QUuid id = device.id;
        connect(forget, &QAction::triggered, &m_model.link(),
                [link = &m_model.link(), id] { link->forget(id); });
    }
}

void ReceiverView::applyFonts() {
    // Sizes relative to the user's font, whatever it is and whenever it changes.
    const QFont base = font();
    const QFont caption = scaled(base, 0.88);
    m_title->setFont(scaled(base, 2.0, QFont::Bold));
    for (QLabel *label : {m_version, m_edition, m_hint, m_accessOff, m_website, m_help, m_privacy, m_note, m_footer})
        label->setFont(caption);
    m_modelStatus->setFont(scaled(base, 0.96));
    // The code: large (34 against a 13-point text), monospaced, semibold.
    QFont code(u"monospace"_s);
    code.setStyleHint(QFont::TypeWriter);
    if (base.pointSizeF() > 0)
        code.setPointSizeF(base.pointSizeF() * 34.0 / 13.0);
    else
        code.setPixelSize(qRound(base.pixelSize() * 34.0 / 13.0));
    code.setWeight(QFont::DemiBold);
    code.setLetterSpacing(QFont::PercentageSpacing, 115);
    m_code->setFont(code);
    const int symbol = qMax(42, QFontMetrics(m_title->font()).height() * 3 / 2);
    m_symbol->setPixmap(WindowIcons::header().pixmap(symbol, symbol));
    m_symbol->setFixedSize(symbol, symbol);
    const int phone = qMax(20, fontMetrics().height());
    m_phoneSymbol->setPixmap(WindowIcons::phone().pixmap(phone, phone));
}

void ReceiverView::setPagePanel(QWidget *panel) {
    if (m_pagePanel == panel)
        return;
    delete m_pagePanel;
    m_pagePanel = panel;
    if (panel)
        m_pageSlot->addWidget(panel, 0, Qt::AlignVCenter);
    m_pageSlot->setContentsMargins(panel ? 12 : 0, 0, 0, 0);
    m_buttonsGap->changeSize(panel ? 0 : 12, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    for (QPushButton *button : {m_refresh, m_remembered}) {
        m_buttons->removeWidget(button);
        m_underCode->removeWidget(button);
        if (panel)
            m_underCode->addWidget(button, 0, Qt::AlignLeft);
        else
            m_buttons->insertWidget(m_buttons->count() - 1, button, 0, Qt::AlignHCenter);
    }
    layout()->invalidate();
}

bool ReceiverView::hasHeightForWidth() const {
    return true;
}

int ReceiverView::heightForWidth(int width) const {
    // What the content needs at that width: every wrapped text whole, every control at its
    // least (the editor at its 90 px); the rest of a taller window goes to the editor.
    const int needed = layout()->minimumHeightForWidth(width);
    return needed > 0 ? needed : layout()->minimumSize().height();
}

void ReceiverView::fitReceivedList() {
    // At least 100 px; at a larger font, as many rows as that shows at the usual one.
    const int rows = m_receivedList->rowHeight() * 5 / 2 + 2 * m_receivedList->frameWidth();
    m_receivedList->setFixedHeight(qMax(100, rows));
}

void ReceiverView::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        applyFonts();
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fitReceivedList();
}

void ReceiverView::renderReceived() {
    m_receivedRows->setEntries(m_model.received());
}

void ReceiverView::renderEditor() {
    const QString &text = m_model.lastText();
    m_copy->setEnabled(!text.isEmpty());
    // What the user just typed is already there; only a change from elsewhere is set.
    if (m_editor->toPlainText() == text)
        return;
    m_editor->setPlainText(text);
    m_editor->moveCursor(QTextCursor::End);
}

QStringList ReceiverView::receivedTexts() const {
    QStringList texts;
    for (const ReceivedText &entry : m_receivedRows->entries())
        texts.append(entry.text);
    return texts;
}

QList<QWidget *> ReceiverView::textWidgets() const {
    return {m_title,   m_edition, m_tagline,     m_hint,   m_refresh, m_remembered,
            m_automatic, m_access, m_accessOff, m_autostart,  m_website, m_help,   m_privacy,
            m_receivedBox, m_editorBox, m_note, m_footer, m_copy};
}
