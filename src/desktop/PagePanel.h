#pragma once

#include <QWidget>

class LanguageSettings;
class PageLink;
class QLabel;

// The phone page in the window's connection box: the QR code of its pairing address, the
// address as text and the code to type on the page; over https, the certificate's fingerprint to
// compare with the browser's. Everything shown is plain text.
class PagePanel : public QWidget {
    Q_OBJECT
public:
    PagePanel(PageLink &page, LanguageSettings &language, QWidget *parent = nullptr);

    QLabel *addressLabel() const { return m_address; }
    QLabel *codeLabel() const { return m_code; }
    // Hidden over plain http.
    QLabel *fingerprintLabel() const { return m_fingerprint; }
    // The address the QR code holds now.
    const QString &encoded() const { return m_encoded; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void render();
    void fitHints();

    PageLink &m_page;
    QWidget *m_qr;
    QLabel *m_hint;
    QLabel *m_address;
    QLabel *m_code;
    QLabel *m_certificateHint;
    QLabel *m_fingerprint;
    QString m_encoded;
};
