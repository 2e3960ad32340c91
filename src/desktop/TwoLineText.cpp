#include "TwoLineText.h"

#include <QFontMetrics>
#include <QTextLayout>

using namespace Qt::StringLiterals;

namespace TwoLineText {

QStringList lines(const QString &text, const QFont &font, int width, int maximumLines) {
    QStringList lines;
    if (width <= 0 || maximumLines <= 0)
        return lines;
    const QFontMetrics metrics(font);
    // No glyph is narrower than two pixels: what lies beyond this never shows, and a long text
    // is not laid out whole for two lines of it.
    const qsizetype shown = qsizetype(maximumLines) * (width / 2 + 8);
    qsizetype cut = qMin(text.size(), shown + 1);
    if (cut < text.size() && text.at(cut - 1).isHighSurrogate())
        --cut;
    QString normalised = text.left(cut);
    normalised.replace(u"\r\n"_s, u"\n"_s).replace(u'\r', u'\n').replace(QChar(0x2028), u'\n');
    const QStringList paragraphs = normalised.split(u'\n');
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const QString &paragraph = paragraphs.at(p);
        // Where each wrapped line of the paragraph starts.
        QList<qsizetype> starts;
        if (!paragraph.isEmpty()) {
            QTextLayout layout(paragraph, font);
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
            const bool more = i + 1 < starts.size() || p + 1 < paragraphs.size();
            if (lines.size() == maximumLines - 1 && more) {
                // The last line shows the rest of the text, its line breaks kept as marks.
                QStringList rest{paragraph.mid(starts.at(i))};
                rest.append(paragraphs.mid(p + 1));
                lines.append(metrics.elidedText(rest.join(u" \u21B5 "_s), Qt::ElideRight, width));
                return lines;
            }
            const qsizetype end = i + 1 < starts.size() ? starts.at(i + 1) : paragraph.size();
            lines.append(paragraph.mid(starts.at(i), end - starts.at(i)));
        }
    }
    return lines;
}

} // namespace TwoLineText
