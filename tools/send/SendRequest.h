#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <variant>

// What the command line asks of quillcast-send, checked before anything is opened.
struct SendRequest {
    enum class Command { list, pair, text, key };

    struct Address {
        QString host;
        quint16 port = 0;
        friend bool operator==(const Address &, const Address &) = default;
    };

    Command command = Command::list;
    // --to, given up to twice: which receiver (identity or display name) and where (HOST:PORT).
    std::optional<QUuid> receiverId;
    std::optional<QString> receiverName;
    std::optional<Address> address;

    QString code;                   // pair: four ASCII digits
    bool replace = false;           // pair: may take the place of a receiver known otherwise
    QStringList texts;              // text: one packet each (from the arguments or standard input)
    bool readStandardInput = false; // text without TEXT: read before sending
    bool lines = false;             // text: one packet per line
    QStringList keys;               // key: raw values, in order

    int retries = 2;
    int timeoutMs = 5000;
    int browseMs = 3000;
    QString keystore = QStringLiteral("auto");
    bool json = false;

    // Exit codes.
    static constexpr int allSucceeded = 0;
    static constexpr int oneFailed = 1;
    static constexpr int usageError = 2;
    static constexpr int noConnection = 3;
};

struct UsageError {
    QString text;
};
struct ShowHelp {
    QString text;
};
struct ShowVersion {};

using ParsedCommandLine = std::variant<SendRequest, UsageError, ShowHelp, ShowVersion>;

// arguments: the whole command line, the program's name first.
ParsedCommandLine parseCommandLine(const QStringList &arguments);

// The texts of one text command, as packets go: with lines, every line that is not blank;
// otherwise the whole text, which must not be blank. A text too long for one packet is an error.
std::variant<QStringList, UsageError> splitTexts(const QString &text, bool lines);

// "HOST:PORT" or "[IPV6]:PORT"; nothing when the text is not of that form.
std::optional<SendRequest::Address> parseAddress(const QString &text);
