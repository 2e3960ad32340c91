/*
 * Turns text into a square of modules with libqrencode and draws that square as lines of
 * half-block characters, so that two module rows share one terminal line.
 */
#include "QrCode.h"

#include <qrencode.h>

#include <memory>

using namespace Qt::StringLiterals;

QrCode QrCode::encode(const QString &text) {
    QrCode code;
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that fits the text.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> made(
        QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!made)
        return code;
    code.m_size = made->width;
    code.m_modules.resize(qsizetype(made->width) * made->width);
    for (qsizetype i = 0; i < code.m_modules.size(); ++i)
        code.m_modules[i] = (made->data[i] & 1) != 0;
    return code;
}

QStringList QrCode::terminalRows(bool colour) const {
    if (isEmpty())
        return {};
    constexpr int quiet = 2;
    const int span = m_size + 2 * quiet;
    const auto darkAt = [this](int x, int y) {
        x -= quiet;
        y -= quiet;
        return x >= 0 && y >= 0 && x < m_size && y < m_size && dark(x, y);
    };
    QStringList rows;
    for (int y = 0; y < span; y += 2) {
        QString row;
        if (colour)
            row += u"\x1b[30;107m"_s;
        for (int x = 0; x < span; ++x) {
            // Colour draws the dark modules; without it the light ones.
            const bool top = darkAt(x, y) == colour;
            // The span is odd, since a symbol's side is: 21 modules give 25 rows and 13 lines, and
            // the last line has no lower module, so its lower half keeps the background.
            const bool bottom = y + 1 < span && darkAt(x, y + 1) == colour;
            row += top && bottom ? u'█' : top ? u'▀' : bottom ? u'▄' : u' ';
        }
        if (colour)
            row += u"\x1b[0m"_s;
        rows.append(row);
    }
    return rows;
}
