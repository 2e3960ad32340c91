#include "PagePanel.h"

#include "L10n.h"
#include "LanguageSettings.h"
#include "PageLink.h"
#include "QrCode.h"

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
    for (QLabel *label : {m_hint, m_address, m_code}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignHCenter);
        column->addWidget(label);
    }
    QFont caption = m_hint->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_hint->setFont(caption);
    m_hint->setWordWrap(true);
    m_hint->setMaximumWidth(200);
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    connect(&page, &PageLink::addressChanged, this, &PagePanel::render);
    connect(&page, &PageLink::secretsChanged, this, &PagePanel::render);
    connect(&language, &LanguageSettings::selectionChanged, this, &PagePanel::render);
    render();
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
}
