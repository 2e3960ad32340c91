#include "TwoLineLabel.h"

#include <QPainter>
#include <QTextLayout>

TwoLineLabel::TwoLineLabel(QWidget *parent, int maximumLines)
    : QWidget(parent)
    , m_maximumLines(maximumLines) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void TwoLineLabel::setText(const QString &text) {
    if (text == m_text)
        return;
    m_text = text;
    setToolTip(text);
    setAccessibleName(text);
    updateGeometry();
    update();
}

QStringList TwoLineLabel::layoutLines(int width) const {
    QStringList lines;
    if (width <= 0 || m_maximumLines <= 0)
        return lines;
    const QFontMetrics metrics(font());
    // Line breaks of the text start lines of their own.
    const QStringList paragraphs = QString(m_text).replace(u'\r', u'\n').split(u'\n');
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const QString &paragraph = paragraphs.at(p);
        // Where each wrapped line of the paragraph starts.
        QList<qsizetype> starts;
        if (!paragraph.isEmpty()) {
            QTextLayout layout(paragraph, font());
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                starts.append(line.textStart());
            }
            layout.endLayout();
        }
        if (starts.isEmpty())
            starts.append(0);
        for (qsizetype i = 0; i < starts.size(); ++i) {
            if (lines.size() == m_maximumLines - 1) {
                // The last line shows the rest of the text, cut to fit.
                QStringList rest{paragraph.mid(starts.at(i))};
                rest.append(paragraphs.mid(p + 1));
                lines.append(metrics.elidedText(rest.join(u' '), Qt::ElideRight, width));
                return lines;
            }
            const qsizetype end = i + 1 < starts.size() ? starts.at(i + 1) : paragraph.size();
            lines.append(paragraph.mid(starts.at(i), end - starts.at(i)));
        }
    }
    return lines;
}

QStringList TwoLineLabel::visibleLines() const {
    return layoutLines(contentsRect().width());
}

int TwoLineLabel::heightForWidth(int width) const {
    const qsizetype count = qMax<qsizetype>(1, layoutLines(width).size());
    return int(count) * fontMetrics().lineSpacing();
}

QSize TwoLineLabel::sizeHint() const {
    const int width = fontMetrics().averageCharWidth() * 30;
    return {width, heightForWidth(width)};
}

QSize TwoLineLabel::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 8, fontMetrics().lineSpacing()};
}

void TwoLineLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    int y = area.top() + fontMetrics().ascent();
    for (const QString &line : visibleLines()) {
        painter.drawText(area.left(), y, line);
        y += fontMetrics().lineSpacing();
    }
}
