#pragma once

#include "PairingRecords.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <cstdio>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class LanguageSettings;
class OutputWriter;
class PageLink;
class QSocketNotifier;
class ReceiverModel;

// The receiver without a window: prints what the window would show (readable lines, or one
// JSON object per line) and takes the window's actions as commands, one per line.
class HeadlessShell : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool jsonl = false;
        bool exitOnEof = false;
        bool clipboard = true;    // false without a display: "copy" has nowhere to go
        PageLink *page = nullptr; // the phone page, when it is served
    };

    // Output goes to out's descriptor, never through its buffer. Nothing is printed while a
    // packet is handled: what changed is written once per turn of the event loop, after the
    // receipt has gone, and without ever blocking (see OutputWriter).
    HeadlessShell(ReceiverModel &model, LanguageSettings &language, Options options,
                  std::FILE *out = stdout, QObject *parent = nullptr);
    ~HeadlessShell() override;

    // Prints the current state, then follows every change, and reads commands from inputFd.
    void start(int inputFd = 0);

    // Runs one command line; false when it was not understood (an error line was printed).
    bool execute(const QString &line);
    // An error line, written out at once (the receiver is about to end).
    void reportError(const QString &text);

Q_SIGNALS:
    // quit, or end of input with exitOnEof.
    void finished();

private:
    void printStatus(const QString &source, const QString &text);
    void printPairingCode();
    void printRemembered();
    void printListening(quint16 port, const QString &service);
    void printPage();
    void printAdvertising(bool announced, const QString &reason, const QStringList &addresses,
                          quint16 port);
    void printReceived();
    void printEditor();
    void printAutomaticInput();
    void printError(const QString &text);
    void printNotice(const QString &text);
    void readInput();

    // What changed, kept until the end of the turn; rendered only then.
    struct StatusEvent {
        bool fromLink;
        QString text;
    };
    struct PairingCodeEvent {
        QString code;
    };
    struct RememberedEvent {
        QList<RememberedDevice> devices;
    };
    struct ListeningEvent {
        quint16 port;
        QString service;
    };
    struct ReceivedEvent {
        QUuid id;
        QString text;
    };
    struct EditorEvent {
        QString text;
    };
    struct AutomaticInputEvent {
        bool on;
    };
    struct ErrorEvent {
        QString text;
    };
    // A reply to a command that changed nothing the other lines would show.
    struct NoticeEvent {
        QString text;
    };
    struct AdvertisingEvent {
        bool announced;
        QString reason;
        QStringList addresses;
        quint16 port;
    };
    // The phone page's address, the QR code's address and the code to type on the page; over
    // https, its certificate's fingerprint.
    struct PageEvent {
        QString address;
        QString pairingAddress;
        QString code;
        QString fingerprint;
    };
    using Event = std::variant<StatusEvent, PairingCodeEvent, RememberedEvent, ListeningEvent,
                               ReceivedEvent, EditorEvent, AutomaticInputEvent, ErrorEvent,
                               AdvertisingEvent, NoticeEvent, PageEvent>;

    void post(Event event);
    void writeEvents();
    QByteArray render(const Event &event) const;
    QByteArray readableLine(const QString &line) const;
    QByteArray droppedLine(qsizetype count) const;

    ReceiverModel &m_model;
    LanguageSettings &m_language;
    Options m_options;
    std::unique_ptr<OutputWriter> m_writer;
    bool m_terminal = false; // output to a terminal: the QR code in colours
    std::vector<Event> m_events;
    std::vector<Event> m_rendering; // the events being written, kept for its room
    QString m_printedStatus[2];     // the last status line written, of the model and of the link
    bool m_statusPrinted[2] = {false, false};
    QSocketNotifier *m_input = nullptr;
    int m_inputFd = -1;
    QByteArray m_pending;
    bool m_discarding = false;
    bool m_quitting = false;
    quint64 m_receivedSeen = 0; // the model's receivedCount() printed so far
    std::optional<QList<RememberedDevice>> m_printedRemembered;
    std::optional<ListeningEvent> m_printedListening;
    std::optional<AdvertisingEvent> m_printedAdvertising;
};
