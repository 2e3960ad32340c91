/*
 * Turns the command line into a checked SendRequest, or into a request for help or the version, or
 * a usage error in the terminal's language. parseCommandLine fills a single request step by step
 * and returns at the first problem, using parseAddress for receivers and splitTexts for texts. The
 * helpers above them translate key names, convert seconds and try a packet against the real
 * decoder. Nothing is sent or read from standard input here: the result only says what to do.
 */
#include "SendRequest.h"

#include "L10n.h"
#include "Packet.h"
#include "RemoteKey.h"
#include "SecretStoreSelection.h"
#include "Uuid.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <cmath>
#include <exception>

using namespace Qt::StringLiterals;

namespace {

// The key that the phone calls delete is Backspace on a PC keyboard (Delete is the other one):
// the name that a Linux user types goes on the wire as the phone's.
const QString backspace = u"backspace"_s;

// Gives the raw value to send, or nothing if the name is unknown. "backspace" has to be handled
// first, as it is sent as the raw value of delete_; other names must be raw values already.
std::optional<QString> wireKey(const QString &name) {
    if (name == backspace)
        return RemoteKey(RemoteKey::delete_).rawValue();
    if (RemoteKey::fromRawValue(name))
        return name;
    return std::nullopt;
}

// The names a user types, in the order of RemoteKey::allCases, as a list in the reader's language.
QString keyNames() {
    // The list is written by hand as a key for translation, so a new key has to be added here as
    // well.
    return L10n::terminalText(u"enter、backspace、up、down、left、right"_s);
}

// Seconds as the user writes them ("5", "0.5") in milliseconds; nothing unless positive.
std::optional<int> parseSeconds(const QString &text) {
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 3600)
        return std::nullopt;
    // "0.5" gives 500. A tiny value such as "0.0001" would round to 0, so it is raised to 1 ms.
    return qMax(1, int(std::lround(seconds * 1000)));
}

// A packet as the receiver will read it: the same decoder says whether it would be accepted.
bool acceptable(const Packet &packet) {
    // The decoded packet is thrown away; only whether encoding or decoding throws matters.
    try {
        Packet::decode(packet.encode());
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

// Accepts host:port or [IPv6]:port and gives nothing for other text, which lets the caller try it
// as a name. An IPv6 address needs the brackets, because a host without them may not contain a
// colon. "[fe80::1%eth0]:7000" gives the host "fe80::1%eth0", without brackets, and port 7000.
std::optional<SendRequest::Address> parseAddress(const QString &text) {
    static const QRegularExpression form(
        uR"(^(?:\[([0-9A-Fa-f:.]+(?:%[^\]]+)?)\]|([^:\[\]\s]+)):(\d{1,5})$)"_s);
    const auto match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const uint port = match.captured(3).toUInt();
    // The pattern allows five digits, so values from 65536 to 99999 get this far and are refused
    // before the cast to quint16 could wrap them.
    if (port == 0 || port > 65535)
        return std::nullopt;
    // Only one of the two host groups takes part in a match; the other is empty.
    const QString host = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    return SendRequest::Address{host, quint16(port)};
}

// Gives the texts to send, one packet each, or an error for the whole input. With lines set,
// "a\r\n\n b" becomes "a" and " b": blank lines are dropped, but the spaces of the others are
// kept. Otherwise the text stays whole, line breaks included.
std::variant<QStringList, UsageError> splitTexts(const QString &text, bool lines) {
    QStringList parts;
    if (lines) {
        static const QRegularExpression lineBreak(u"\r?\n"_s);
        for (const QString &line : text.split(lineBreak)) {
            if (!line.trimmed().isEmpty())
                parts.append(line);
        }
    } else {
        parts.append(text);
    }
    // Covers both modes: with lines set, blank input leaves no parts; without it, there is one
    // part with nothing but white space.
    if (parts.isEmpty() || (parts.size() == 1 && parts.first().trimmed().isEmpty()))
        return UsageError{L10n::terminalText(u"文字为空，未发送"_s)};
    // All parts are checked before any is returned, so one that is too long refuses the whole
    // input and not just itself.
    for (const QString &part : std::as_const(parts)) {
        if (!acceptable(Packet{.kind = Packet::Kind::transcript, .text = part}))
            return UsageError{L10n::terminalText(u"文字过长（%@ 字节，一条最多 %@ 字节），未发送"_s,
                                                 {QString::number(part.toUtf8().size()),
                                                  QString::number(Packet::maximumTextLength)})};
    }
    return parts;
}

// Qt's own help has English headings ("Usage:", "Options:"): the whole text is ours, so that
// all of it follows the terminal's language.
static QString helpText(const QList<QCommandLineOption> &options) {
    // Two passes: the first builds the syntax column and finds its widest entry, the second can
    // then align the descriptions.
    QList<std::pair<QString, QString>> rows;
    qsizetype width = 0;
    for (const QCommandLineOption &option : options) {
        QStringList names;
        for (const QString &name : option.names())
            names << (name.size() == 1 ? u"-"_s : u"--"_s) + name;
        QString syntax = names.join(u", "_s);
        if (!option.valueName().isEmpty())
            syntax += u" <"_s + option.valueName() + u'>';
        width = std::max(width, syntax.size());
        rows.append({syntax, option.description()});
    }
    QString out =
        L10n::terminalText(u"用法：%@"_s, {u"quillcast-send [OPTIONS] COMMAND"_s}) + u'\n' +
        L10n::terminalText(u"从终端向 Quillcast 接收器发送文字和按键（手机一端的功能）"_s) +
        u"\n\n"_s + L10n::terminalText(u"命令：list、pair --code 四位码、text [文字…]、key 按键…"_s) +
        u'\n' + L10n::terminalText(u"按键：%@"_s, {keyNames()}) + u"\n\n"_s + L10n::terminalText(u"选项："_s) + u'\n';
    // Descriptions wrapped at spaces to fit 80 columns, in one column.
    const qsizetype indent = width + 4, room = std::max<qsizetype>(80 - indent - 1, 30);
    // The description column starts after two spaces, the syntax and two more, hence width + 4.
    // With a width of 20 the indent is 24 and 55 characters remain for the description; a very
    // wide syntax still leaves 30.
    for (const auto &[syntax, description] : std::as_const(rows)) {
        out += u"  "_s + syntax.leftJustified(width + 2);
        QString rest = description;
        while (rest.size() > room) {
            // Searches backwards from index room, so the piece before the space has at most room
            // characters. Text without a usable space, as is common in Chinese, is not cut and may
            // run past the margin.
            const qsizetype cut = rest.lastIndexOf(u' ', room);
            if (cut <= 0)
                break;
            out += rest.left(cut) + u'\n' + QString(indent, u' ');
            rest = rest.mid(cut + 1);
        }
        out += rest + u'\n';
    }
    return out;
}

// Expects the program name as the first argument, as QCommandLineParser::parse() does. Checks run
// from general to specific: syntax, help and version, command, option values, then what the
// command itself needs.
ParsedCommandLine parseCommandLine(const QStringList &arguments) {
    QCommandLineParser parser;
    const QCommandLineOption help({u"h"_s, u"help"_s}, L10n::terminalText(u"显示帮助"_s));
    const QCommandLineOption version(u"version"_s, L10n::terminalText(u"显示版本"_s));
    const QCommandLineOption to(
        u"to"_s, L10n::terminalText(u"接收器：名称、UUID 或 主机:端口（可各给一次）"_s),
        u"receiver"_s);
    const QCommandLineOption code(u"code"_s, L10n::terminalText(u"接收器显示的四位配对码"_s),
                                  u"NNNN"_s);
    const QCommandLineOption replace(
        u"replace"_s,
        L10n::terminalText(u"配对时允许替换以其他名称或地址记住的同一接收器"_s));
    const QCommandLineOption lines(u"lines"_s, L10n::terminalText(u"每行文字单独发送"_s));
    const QCommandLineOption retries(
        u"retries"_s, L10n::terminalText(u"未收到回执时的重试次数（默认 2）"_s), u"N"_s, u"2"_s);
    const QCommandLineOption timeout(
        u"timeout"_s, L10n::terminalText(u"等待回执的秒数（默认 5）"_s), u"seconds"_s, u"5"_s);
    const QCommandLineOption browse(u"browse"_s,
                                    L10n::terminalText(u"在局域网中查找接收器的秒数（默认 3）"_s),
                                    u"seconds"_s, u"3"_s);
    const QCommandLineOption keystore(
        u"keystore"_s,
        L10n::terminalText(u"配对记录的存放处：auto、secret-service 或 file:文件夹"_s), u"store"_s,
        u"auto"_s);
    const QCommandLineOption json(u"json"_s, L10n::terminalText(u"每条结果输出一行 JSON"_s));
    // This one list feeds both the parser and the help text, so an option left out here is neither
    // accepted nor shown. Its order is the order in the help.
    const QList<QCommandLineOption> options{help,    version, to,     code,     replace, lines,
                                            retries, timeout, browse, keystore, json};
    parser.addOptions(options);
    parser.addPositionalArgument(u"command"_s, u"list | pair | text | key"_s);

    // parse() and not process(): the latter would print its own messages and end the program.
    if (!parser.parse(arguments))
        return UsageError{L10n::terminalText(u"命令行有误：%@"_s, {parser.errorText()})};
    // Asked before the command is looked at, so --help and --version work without one.
    if (parser.isSet(help))
        return ShowHelp{helpText(options)};
    if (parser.isSet(version))
        return ShowVersion{};

    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return UsageError{L10n::terminalText(u"缺少命令：list、pair、text 或 key"_s)};
    SendRequest request;
    // Takes the command off the list; what remains in positional are the arguments of that
    // command.
    const QString command = positional.takeFirst();
    if (command == u"list"_s)
        request.command = SendRequest::Command::list;
    else if (command == u"pair"_s)
        request.command = SendRequest::Command::pair;
    else if (command == u"text"_s)
        request.command = SendRequest::Command::text;
    else if (command == u"key"_s)
        request.command = SendRequest::Command::key;
    else
        return UsageError{L10n::terminalText(u"未知的命令：%@"_s, {command})};

    // Each value is tried as a UUID, then as an address, then as a name. One identity, either UUID
    // or name, and one address may be combined: "Desk" and "pc:7000" fill the name and the
    // address, while a further "Den" is refused because the name is taken.
    for (const QString &value : parser.values(to)) {
        if (const auto id = Uuid::parse(value);
            id && !request.receiverId && !request.receiverName) {
            request.receiverId = *id;
        } else if (const auto address = parseAddress(value); address && !request.address) {
            request.address = *address;
        } else if (!id && !address && !value.isEmpty() && !request.receiverId &&
                   !request.receiverName) {
            request.receiverName = value;
        } else {
            return UsageError{L10n::terminalText(
                u"--to 最多指定一个接收器（名称或 UUID）和一个地址：%@"_s, {value})};
        }
    }

    bool ok = false;
    // The defaults given to the options are parsed like typed values, so "2" comes through here
    // when --retries is absent.
    request.retries = parser.value(retries).toInt(&ok);
    if (!ok || request.retries < 0 || request.retries > 100)
        return UsageError{L10n::terminalText(u"--retries 必须是 0 到 100 之间的整数：%@"_s,
                                             {parser.value(retries)})};
    // Both options are given in seconds and share one check; the pointers say which field of the
    // request receives the milliseconds. The defaults "5" and "3" become 5000 and 3000.
    for (const auto &[option, field] :
         {std::pair{&timeout, &request.timeoutMs}, std::pair{&browse, &request.browseMs}}) {
        const auto ms = parseSeconds(parser.value(*option));
        if (!ms)
            return UsageError{
                L10n::terminalText(u"选项 %@ 需要大于 0 的秒数：%@"_s,
                                   {u"--"_s + option->names().first(), parser.value(*option)})};
        *field = *ms;
    }
    request.keystore = parser.value(keystore);
    // "file:" has five characters, so a longer value is needed to name a folder. Whether that
    // folder exists is not looked at here.
    if (request.keystore != u"auto"_s && request.keystore != u"secret-service"_s &&
        !(request.keystore.startsWith(u"file:"_s) && request.keystore.size() > 5))
        return UsageError{KeystoreChoiceError(request.keystore).localizedDescription()};
    request.json = parser.isSet(json);
    request.lines = parser.isSet(lines);

    // Refers to positional after the command was removed, so anything left is one argument too
    // many.
    const auto noArguments = [&]() -> std::optional<UsageError> {
        if (positional.isEmpty())
            return std::nullopt;
        return UsageError{L10n::terminalText(u"多余的参数：%@"_s, {positional.join(u' ')})};
    };

    switch (request.command) {
    case SendRequest::Command::list:
        if (auto error = noArguments())
            return *error;
        break;
    case SendRequest::Command::pair: {
        if (auto error = noArguments())
            return *error;
        if (!parser.isSet(code))
            return UsageError{L10n::terminalText(u"配对需要接收器显示的四位码：--code NNNN"_s)};
        static const QRegularExpression fourDigits(u"^[0-9]{4}$"_s);
        // Kept as text, since a number would lose leading zeros: "0042" must stay four digits.
        request.code = parser.value(code);
        if (!fourDigits.match(request.code).hasMatch())
            return UsageError{
                L10n::terminalText(u"配对码必须正好是四位数字：%@"_s, {request.code})};
        break;
    }
    case SendRequest::Command::text:
        if (positional.isEmpty()) {
            // No text on the command line: the flag leaves reading, and with it splitting and
            // checking, to whoever handles the request.
            request.readStandardInput = true;
            break;
        }
        // Shell words are joined with single spaces into one text, so --lines splits at line
        // breaks inside the arguments, not between them. request.lines must be set before this.
        if (auto texts = splitTexts(positional.join(u' '), request.lines);
            std::holds_alternative<UsageError>(texts))
            return std::get<UsageError>(texts);
        else
            request.texts = std::get<QStringList>(texts);
        break;
    case SendRequest::Command::key:
        if (positional.isEmpty())
            return UsageError{L10n::terminalText(u"请指定要按的键：%@"_s, {keyNames()})};
        // The whole sequence is translated before the request is returned, so an unknown key at
        // the end also stops the ones before it. Order and repeats are kept.
        for (const QString &key : std::as_const(positional)) {
            const std::optional<QString> wire = wireKey(key);
            if (!wire)
                return UsageError{
                    L10n::terminalText(u"未知的按键：%@（可用：%@）"_s, {key, keyNames()})};
            request.keys.append(*wire);
        }
        break;
    }
    // Reached only after the command's own checks, so "key --code 1234" without a key complains
    // about the missing key first.
    if (request.command != SendRequest::Command::pair && parser.isSet(code))
        return UsageError{L10n::terminalText(u"只有 pair 命令使用 --code"_s)};
    if (request.command != SendRequest::Command::pair && parser.isSet(replace))
        return UsageError{L10n::terminalText(u"只有 pair 命令使用 --replace"_s)};
    request.replace = parser.isSet(replace);
    return request;
}
