#pragma once

#include <QWidget>

class LanguageSettings;
class PageLink;
class QLabel;

// The phone page in the window's connection box: the QR code of its pairing address, the
// address as text and the code to type on the page. Everything shown is plain text.
class PagePanel : public QWidget {
    Q_OBJECT
public:
    PagePanel(PageLink &page, LanguageSettings &language, QWidget *parent = nullptr);

    QLabel *addressLabel() const { return m_address; }
    QLabel *codeLabel() const { return m_code; }
    // The address the QR code holds now.
    const QString &encoded() const { return m_encoded; }

private:
    void render();

    PageLink &m_page;
    QWidget *m_qr;
    QLabel *m_hint;
    QLabel *m_address;
    QLabel *m_code;
    QString m_encoded;
};
