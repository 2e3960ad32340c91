#pragma once

#include <QPointer>
#include <QWidget>

class AutostartEntry;
class InterfaceLanguagePicker;
class LanguageSettings;
class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSpacerItem;
class QScrollArea;
class QVBoxLayout;
class ReceivedList;
class ReceivedListModel;
class ReceiverModel;

// The content of the main window. It holds nothing of its own: every change that the model,
// its link or the language setting publishes marks what depends on it, and the marked parts
// are drawn again once per turn of the event loop (while the view is hidden, when it shows).
class ReceiverView : public QWidget {
    Q_OBJECT
public:
    // autostart may be null: no switch for it.
    ReceiverView(ReceiverModel &model, LanguageSettings &language, AutostartEntry *autostart,
                 QWidget *parent = nullptr);

    // The addresses of the three web pages, on the website host of the build.
    static QString websiteUrl();
    static QString helpUrl();
    static QString privacyUrl();

    // A panel of the phone page's (its address and QR code) in the connection box, between the
    // pairing code and the buttons; the view owns it from now on. nullptr removes it.
    void setPagePanel(QWidget *panel);
    QWidget *pagePanel() const { return m_pagePanel; }

    // The height the content needs at a width: the window is never smaller than this.
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

    // Draws every marked part now (tests; the event loop does it otherwise).
    void renderNow();

    // The controls, for tests and the screenshots.
    QLabel *linkStatusLabel() const { return m_linkStatus; }
    QLabel *pairingCodeLabel() const { return m_code; }
    QLabel *versionLabel() const { return m_version; }
    QLabel *modelStatusLabel() const { return m_modelStatus; }
    QPushButton *refreshButton() const { return m_refresh; }
    QPushButton *rememberedButton() const { return m_remembered; }
    QMenu *rememberedMenu() const { return m_rememberedMenu; }
    QCheckBox *automaticInputSwitch() const { return m_automatic; }
    QCheckBox *autostartSwitch() const { return m_autostart; }
    QPushButton *accessibilityButton() const { return m_access; }
    // Shown while automatic input is on but texts cannot go into other applications.
    QLabel *accessibilityOffLabel() const { return m_accessOff; }
    InterfaceLanguagePicker *languagePicker() const { return m_picker; }
    QPlainTextEdit *editor() const { return m_editor; }
    QPushButton *copyButton() const { return m_copy; }
    QList<QLabel *> linkLabels() const { return {m_website, m_help, m_privacy}; }
    ReceivedList *receivedList() const { return m_receivedList; }
    // The texts of the received list's rows, top to bottom.
    QStringList receivedTexts() const;
    // Every label of the view whose text is looked up (not the code, names or received texts).
    QList<QWidget *> textWidgets() const;

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    enum Part : unsigned {
        PartTexts = 1u << 0,
        PartLinkStatus = 1u << 1,
        PartPairingCode = 1u << 2,
        PartRemembered = 1u << 3,
        PartModelStatus = 1u << 4,
        PartAutomaticInput = 1u << 5,
        PartReceived = 1u << 6,
        PartEditor = 1u << 7,
        PartAutostart = 1u << 8,
        PartAll = ~0u,
    };
    void mark(unsigned parts);
    void render();
    void renderTexts();
    void renderRemembered();
    void renderReceived();
    void fitReceivedList();
    void applyFonts();
    void renderEditor();

    ReceiverModel &m_model;
    LanguageSettings &m_language;
    QPointer<AutostartEntry> m_autostartEntry;
    unsigned m_dirty = PartAll;
    bool m_renderQueued = false;

    QLabel *m_symbol;
    QLabel *m_title;
    QLabel *m_version;
    QLabel *m_edition;
    QLabel *m_tagline;
    QLabel *m_phoneSymbol;
    QLabel *m_linkStatus;
    QLabel *m_hint;
    QLabel *m_code;
    QPushButton *m_refresh;
    QPushButton *m_remembered;
    QMenu *m_rememberedMenu;
    QCheckBox *m_automatic;
    QPushButton *m_access;
    QLabel *m_accessOff;
    QCheckBox *m_autostart;
    InterfaceLanguagePicker *m_picker;
    QLabel *m_modelStatus;
    QLabel *m_website;
    QLabel *m_help;
    QLabel *m_privacy;
    QGroupBox *m_receivedBox;
    ReceivedList *m_receivedList;
    ReceivedListModel *m_receivedRows;
    QGroupBox *m_editorBox;
    QPlainTextEdit *m_editor;
    QLabel *m_note;
    QLabel *m_footer;
    QPushButton *m_copy;
    QHBoxLayout *m_pageSlot;
    // The refresh and devices buttons: a column of their own, or under the code beside the
    // page's panel.
    QVBoxLayout *m_buttons;
    QVBoxLayout *m_underCode;
    QSpacerItem *m_buttonsGap;
    QPointer<QWidget> m_pagePanel;
};
