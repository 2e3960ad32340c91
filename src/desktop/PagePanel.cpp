#include "PagePanel.h"

#include "L10n.h"
#include "LanguageSettings.h"
#include "PageLink.h"
#include "QrCode.h"

#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// The QR code, dark on white with its quiet zone, at a whole number of pixels per module.
class QrView final : public QWidget {
public:
    explicit QrView(QWidget *parent)
        : QWidget(parent) {
        setFixedSize(132, 132);
    }
    void setCode(QrCode code) {
        m_code = std::move(code);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        if (m_code.isEmpty())
            return;
        const int span = m_code.size() + 4;
        const int module = std::max(1, std::min(width(), height()) / span);
        const int origin = (std::min(width(), height()) - module * span) / 2 + 2 * module;
        for (int y = 0; y < m_code.size(); ++y)
            for (int x = 0; x < m_code.size(); ++x)
                if (m_code.dark(x, y))
                    painter.fillRect(origin + x * module, origin + y * module, module, module,
                                     Qt::black);
    }

private:
    QrCode m_code;
};

} // namespace

PagePanel::PagePanel(PageLink &page, LanguageSettings &language, QWidget *parent)
    : QWidget(parent)
    , m_page(page) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_qr = new QrView(this);
    column->addWidget(m_qr, 0, Qt::AlignHCenter);
    m_hint = new QLabel(this);
    m_address = new QLabel(this);
    m_code = new QLabel(this);
    m_certificateHint = new QLabel(this);
    m_fingerprint = new QLabel(this);
    for (QLabel *label : {m_hint, m_address, m_code, m_certificateHint, m_fingerprint}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignHCenter);
        column->addWidget(label);
    }
    QFont caption = m_hint->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    for (QLabel *label : {m_hint, m_certificateHint}) {
        label->setFont(caption);
        label->setWordWrap(true);
    }
    // Pairs of hex digits in even columns, as the browsers' certificate viewers show them.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(caption.pointSizeF());
    m_fingerprint->setFont(fixed);
    m_fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    const bool secure = !page.fingerprint().isEmpty();
    m_certificateHint->setVisible(secure);
    m_fingerprint->setVisible(secure);
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    connect(&page, &PageLink::addressChanged, this, &PagePanel::render);
    connect(&page, &PageLink::secretsChanged, this, &PagePanel::render);
    connect(&page, &PageLink::fingerprintChanged, this, &PagePanel::render);
    connect(&language, &LanguageSettings::selectionChanged, this, &PagePanel::render);
    render();
}

void PagePanel::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fitHints();
}

// A wrapped label in a column asks for the height of some width of its own choosing, and its
// lines spill over the QR code when it gets another: each hint has one width and the height of
// its lines at that width.
void PagePanel::fitHints() {
    for (QLabel *label : {m_hint, m_certificateHint}) {
        // As wide as the address under it; a hint a little wider than that keeps to one line
        // (Chinese at a larger font left its last two characters alone on a second).
        int width = std::max({200, label->fontMetrics().averageCharWidth() * 30,
                              m_address->sizeHint().width()});
        const int oneLine = label->fontMetrics().horizontalAdvance(label->text()) + 2 * label->margin() + 2;
        if (!label->text().contains(u'\n') && oneLine <= width * 5 / 4)
            width = std::max(width, oneLine);
        label->setFixedWidth(width);
        // A label's height for a width is never below its least height: the one of an earlier,
        // narrower width would stay.
        label->setMinimumHeight(0);
        label->setMinimumHeight(std::max(0, label->heightForWidth(width)));
    }
}

void PagePanel::render() {
    const QString pairing = m_page.pairingAddress();
    if (pairing != m_encoded) {
        m_encoded = pairing;
        static_cast<QrView *>(m_qr)->setCode(QrCode::encode(pairing));
    }
    m_hint->setText(L10n::text(u"用手机扫描，或在手机浏览器中打开："_s));
    m_address->setText(m_page.address());
    m_code->setText(L10n::text(u"网页配对码：%@"_s, {m_page.pageCode()}));
    const QString fingerprint = m_page.fingerprint();
    if (!fingerprint.isEmpty()) {
        m_certificateHint->setText(
            L10n::text(u"浏览器会对本机的证书发出警告：指纹相同才可继续。"_s) + u'\n' +
            L10n::text(u"证书指纹（SHA-256）："_s));
        // Four rows of eight pairs.
        QStringList rows;
        for (qsizetype at = 0; at < fingerprint.size(); at += 24)
            rows.append(fingerprint.mid(at, 23));
        m_fingerprint->setText(rows.join(u'\n'));
        // Read out as what it is, not as four lines of hex.
        m_fingerprint->setAccessibleName(L10n::text(u"证书指纹（SHA-256）："_s));
        m_fingerprint->setAccessibleDescription(fingerprint);
    }
    fitHints();
}
