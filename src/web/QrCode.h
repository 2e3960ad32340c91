#pragma once

#include <QList>
#include <QString>

// The QR code of a text (libqrencode, error correction M): a square of dark and light modules,
// without its quiet zone.
class QrCode {
public:
    // Empty (size 0) when the text cannot be encoded.
    static QrCode encode(const QString &text);

    int size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    bool dark(int x, int y) const { return m_modules.at(qsizetype(y) * m_size + x); }

    // Rows for a terminal, two modules per character, with a quiet zone of two modules. colour:
    // black on white by escape sequences, for any terminal theme; else the light modules drawn
    // as blocks, which reads right on a dark terminal.
    QStringList terminalRows(bool colour) const;

private:
    int m_size = 0;
    QList<bool> m_modules;
};
