/*
 * Turns the program's arguments into a CommandLine and builds the texts for help, version and
 * usage errors. parse() walks the list once, writes each recognised option into the result and
 * returns at the first mistake, so a caller has to look at action before it uses the other fields.
 * Help and version are only noted during the walk and settled at its end. Nothing here prints or
 * exits; that is left to the caller.
 */
#include "CommandLine.h"

#include "L10n.h"

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// The syntax is plain ASCII and not translated, so its size is also its width in terminal columns,
// which helpText() relies on.
struct OptionHelp {
    QString syntax;
    QString description;
};

// parse() does not read this list: a new option needs an entry here and a branch there.
QList<OptionHelp> optionHelp() {
    return {
        {u"-h, --help"_s, L10n::terminalText(u"显示此帮助并退出"_s)},
        {u"-v, --version"_s, L10n::terminalText(u"显示版本并退出"_s)},
        {u"--headless"_s, L10n::terminalText(u"不显示窗口和托盘图标，在终端中运行"_s)},
        {u"--events text|jsonl"_s, L10n::terminalText(u"输出格式：text（默认）或 jsonl"_s)},
        {u"--keystore auto|secret-service|file:FOLDER"_s,
         L10n::terminalText(u"配对记录的存放处：auto、secret-service 或 file:文件夹"_s)},
        {u"--port N"_s, L10n::terminalText(u"固定的监听端口（默认任选空闲端口）"_s)},
        {u"--entry auto|insert|paste"_s,
         L10n::terminalText(
             u"文字的输入方式：auto（默认：Wayland 上直接插入，X11 上粘贴）、insert 或 paste"_s)},
        {u"--no-advertise"_s, L10n::terminalText(u"不在局域网中广播本机（DNS-SD）"_s)},
        {u"--web-port N"_s, L10n::terminalText(u"手机网页的端口（默认首次任选，之后保持不变）"_s)},
        {u"--web-tls"_s,
         L10n::terminalText(u"通过 HTTPS 提供手机网页（本机自签名证书，请核对显示的指纹）"_s)},
        {u"--no-web"_s, L10n::terminalText(u"不提供手机网页"_s)},
        {u"--exit-on-eof"_s, L10n::terminalText(u"标准输入结束时退出"_s)},
        {u"--hidden"_s, L10n::terminalText(u"启动时不显示窗口，只显示托盘图标"_s)},
    };
}

// Starts from a fresh CommandLine, so options read before the mistake are dropped and only action
// and error carry meaning.
CommandLine usageError(const QString &error) {
    CommandLine line;
    line.action = CommandLine::Action::usageError;
    line.error = error;
    return line;
}

} // namespace

CommandLine CommandLine::parse(const QStringList &arguments) {
    CommandLine line;
    bool help = false;
    bool version = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // "--name=value" or "--name value"; a value never starts with "-", so that a missing
        // one does not swallow the next option.
        QString name = argument;
        // Unset means that there was no "=", which differs from an empty value after it: "--port"
        // may still take the next argument, "--port=" may not.
        std::optional<QString> inlineValue;
        if (argument.startsWith(u"--"_s)) {
            // Only the first "=" splits, so "--keystore=file:/a=b" keeps "file:/a=b" whole. Short
            // options are not split, which makes "-h=1" an unknown option.
            const qsizetype equals = argument.indexOf(u'=');
            if (equals > 0) {
                name = argument.left(equals);
                inlineValue = argument.mid(equals + 1);
            }
        }
        // Call this at most once per option: it may move i onto the value it takes, and the loop's
        // own ++i then goes on from there. With "--port 8080 --hidden", i goes from 0 to 1 here
        // and to 2 in the loop.
        const auto value = [&]() -> std::optional<QString> {
            if (inlineValue)
                return inlineValue->isEmpty() ? std::nullopt : inlineValue;
            if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(u'-'))
                return arguments.at(++i);
            return std::nullopt;
        };
        const auto flag = [&](bool &target) {
            // "--headless=no" is refused rather than read as --headless; target keeps its value.
            if (inlineValue)
                return false;
            target = true;
            return true;
        };

        if (name == u"-h"_s || name == u"--help"_s) {
            if (!flag(help))
                return usageError(L10n::terminalText(u"选项 %@ 不带值"_s, {name}));
        } else if (name == u"-v"_s || name == u"--version"_s) {
            if (!flag(version))
                return usageError(L10n::terminalText(u"选项 %@ 不带值"_s, {name}));
        } else if (name == u"--no-web"_s) {
            // flag() can only set true, so it gets a scratch variable here and the field is
            // cleared afterwards.
            bool set = false;
            if (!flag(set))
                return usageError(L10n::terminalText(u"选项 %@ 不带值"_s, {name}));
            line.web = false;
        } else if (name == u"--web-tls"_s) {
            bool set = false;
            if (!flag(set))
                return usageError(L10n::terminalText(u"选项 %@ 不带值"_s, {name}));
            line.webTls = true;
        } else if (name == u"--headless"_s || name == u"--no-advertise"_s ||
                   name == u"--exit-on-eof"_s || name == u"--hidden"_s) {
            bool set = false;
            if (!flag(set))
                return usageError(L10n::terminalText(u"选项 %@ 不带值"_s, {name}));
            if (name == u"--headless"_s)
                line.headless = true;
            else if (name == u"--no-advertise"_s)
                line.advertise = false;
            else if (name == u"--hidden"_s)
                line.hidden = true;
            else
                line.exitOnEof = true;
        } else if (name == u"--events"_s) {
            const auto format = value();
            if (!format)
                return usageError(
                    L10n::terminalText(u"选项 %@ 需要一个值：%@"_s, {name, u"text, jsonl"_s}));
            if (*format != u"text"_s && *format != u"jsonl"_s)
                return usageError(L10n::terminalText(u"未知的输出格式：%@"_s, {*format}));
            line.jsonl = *format == u"jsonl"_s;
        } else if (name == u"--keystore"_s) {
            const auto store = value();
            if (!store)
                return usageError(L10n::terminalText(
                    u"选项 %@ 需要一个值：%@"_s, {name, u"auto, secret-service, file:FOLDER"_s}));
            // Stored as given; unlike the output format, the entry method and the ports, it is not
            // compared with known values here.
            line.keystore = *store;
        } else if (name == u"--entry"_s) {
            const auto method = value();
            if (!method)
                return usageError(L10n::terminalText(u"选项 %@ 需要一个值：%@"_s,
                                                     {name, u"auto, insert, paste"_s}));
            if (*method == u"auto"_s)
                line.entry = EntryMethod::automatic;
            else if (*method == u"insert"_s)
                line.entry = EntryMethod::insert;
            else if (*method == u"paste"_s)
                line.entry = EntryMethod::paste;
            else
                return usageError(L10n::terminalText(u"未知的输入方式：%@"_s, {*method}));
        } else if (name == u"--web-port"_s) {
            const auto text = value();
            if (!text)
                return usageError(
                    L10n::terminalText(u"选项 %@ 需要一个值：%@"_s, {name, u"1–65535"_s}));
            bool ok = false;
            const uint port = text->toUInt(&ok);
            // 0 is refused because the field already uses it for "none chosen". The upper bound
            // has to be tested before the cast to quint16, which would turn 65537 into 1.
            if (!ok || port == 0 || port > 65535)
                return usageError(
                    L10n::terminalText(u"端口必须是 1 到 65535 之间的数字：%@"_s, {*text}));
            line.webPort = quint16(port);
        } else if (name == u"--port"_s) {
            const auto text = value();
            if (!text)
                return usageError(
                    L10n::terminalText(u"选项 %@ 需要一个值：%@"_s, {name, u"1–65535"_s}));
            bool ok = false;
            const uint port = text->toUInt(&ok);
            if (!ok || port == 0 || port > 65535)
                return usageError(
                    L10n::terminalText(u"端口必须是 1 到 65535 之间的数字：%@"_s, {*text}));
            line.port = quint16(port);
        } else if (argument.startsWith(u'-') && argument.size() > 1) {
            // A lone "-" does not come here; it counts as a surplus argument below.
            return usageError(L10n::terminalText(u"未知的选项：%@"_s, {name}));
        } else {
            return usageError(L10n::terminalText(u"多余的参数：%@"_s, {argument}));
        }
    }
    // Checked after the loop, so that the order of the two options does not matter, and skipped
    // when only help or the version is wanted.
    if (line.webTls && !line.web && !help && !version)
        return usageError(L10n::terminalText(u"选项 %@ 与 %@ 不能同时使用"_s,
                                             {u"--web-tls"_s, u"--no-web"_s}));
    // Help wins when both were given. A mistake anywhere has already returned, so "--help --bogus"
    // is a usage error.
    if (help)
        line.action = Action::help;
    else if (version)
        line.action = Action::version;
    return line;
}

QString CommandLine::helpText() {
    const QList<OptionHelp> options = optionHelp();
    qsizetype width = 0;
    for (const OptionHelp &option : options)
        width = std::max(width, option.syntax.size());
    QString out = L10n::terminalText(u"用法：%@"_s, {u"quillcast [OPTIONS]"_s}) + u'\n' +
                  L10n::terminalText(u"在手机上说，文字直接输入电脑"_s) + u"\n\n"_s +
                  L10n::terminalText(u"选项："_s) + u'\n';
    // Both forms put the description after 28 characters: "--events text|jsonl" has 19 and is
    // padded to 26 behind two spaces, while "--entry auto|insert|paste" has 25 and takes its own
    // line. As soon as one syntax exceeds 24, width does too, so min() gives 24 and the two forms
    // agree.
    for (const OptionHelp &option : options) {
        // A long syntax takes its own line; the descriptions stay in one column.
        if (option.syntax.size() > 24)
            out += u"  "_s + option.syntax + u"\n  "_s + QString(26, u' ') + option.description +
                   u'\n';
        else
            out += u"  "_s + option.syntax.leftJustified(std::min<qsizetype>(width, 24) + 2) +
                   option.description + u'\n';
    }
    return out;
}

QString CommandLine::versionLine() {
    const QString version = AppVersion::shortVersion();
    const QString build = AppVersion::buildNumber();
    // The dash keeps the line readable when no version is known.
    QString line = u"quillcast "_s + (version.isEmpty() ? u"—"_s : version);
    if (!build.isEmpty())
        line += u" (build "_s + build + u')';
    return line;
}

QString CommandLine::usageHint() {
    return L10n::terminalText(u"用法见 quillcast --help"_s);
}
