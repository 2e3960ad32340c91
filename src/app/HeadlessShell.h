#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdio>

class LanguageSettings;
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
        bool clipboard = true; // false without a display: "copy" has nowhere to go
    };

    HeadlessShell(ReceiverModel &model, LanguageSettings &language, Options options,
                  std::FILE *out = stdout, QObject *parent = nullptr);

    // Prints the current state, then follows every change, and reads commands from inputFd.
    void start(int inputFd = 0);

    // Runs one command line; false when it was not understood (an error line was printed).
    bool execute(const QString &line);

Q_SIGNALS:
    // quit, or end of input with exitOnEof.
    void finished();

private:
    void printStatus(const QString &source, const QString &text);
    void printPairingCode();
    void printRemembered();
    void printListening(quint16 port, const QString &service);
    void printReceived();
    void printEditor();
    void printAutomaticInput();
    void printError(const QString &text);
    void printText(const QString &line);
    void printJson(const QByteArray &json);
    void readInput();

    ReceiverModel &m_model;
    LanguageSettings &m_language;
    Options m_options;
    std::FILE *m_out;
    QSocketNotifier *m_input = nullptr;
    int m_inputFd = -1;
    QByteArray m_pending;
    bool m_discarding = false;
    bool m_quitting = false;
    qsizetype m_receivedSeen = 0;
};
