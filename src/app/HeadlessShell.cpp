/*
 * Connects the receiver's model and link to a pair of text streams. Signals from both lead to the
 * print methods, which write one entry per change, and input bytes are gathered into lines that
 * execute() turns into calls on the model, the link or the language settings. A command mostly
 * prints nothing itself; its effect shows when the changed object signals. start() has to run
 * before anything is printed or read on its own, and reading needs a running event loop. The end
 * is only announced through finished(), for the owner to act on.
 */
#include "HeadlessShell.h"

#include "L10n.h"
#include "LanguageSettings.h"
#include "PairingRecords.h"
#include "PeerLink.h"
#include "ReceiverModel.h"
#include "Uuid.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <unistd.h>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// A command line longer than this is no command; its bytes are dropped up to the next newline.
constexpr qsizetype maximumLineLength = 64 * 1024;

// The size is passed on, so a NUL inside the text does not cut it short.
std::string utf8(const QString &text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// A readable line as it may go to a terminal: texts from the phone must not move the cursor,
// change colours or start a line of their own. Line breaks are indented, so that a multi-line
// text stays one entry of the output; other control characters become U+FFFD.
QString readable(const QString &line) {
    QString out;
    out.reserve(line.size());
    // Tab is the only control character that passes unchanged. "a\r\nb" becomes "a", U+FFFD, a
    // line break, four spaces and "b"; an escape sequence loses its ESC and stays behind as
    // harmless letters. Surrogates are not in the control category, so characters outside the BMP
    // survive this walk over UTF-16 units.
    for (const QChar c : line) {
        if (c == u'\n')
            out += u"\n    "_s;
        else if (c == u'\t' || c.category() != QChar::Other_Control)
            out += c;
        else
            out += QChar(QChar::ReplacementCharacter);
    }
    return out;
}

} // namespace

// The model, the language settings and the stream are borrowed: they must outlive the shell, and
// the stream is not closed here.
HeadlessShell::HeadlessShell(ReceiverModel &model, LanguageSettings &language, Options options,
                             std::FILE *out, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_language(language)
    , m_options(options)
    , m_out(out) {}

// Call it once; a second call would connect everything again and print each change twice.
void HeadlessShell::start(int inputFd) {
    PeerLink &link = m_model.link();
    connect(&link, &PeerLink::statusChanged, this,
            [this](const QString &text) { printStatus(u"link"_s, text); });
    connect(&m_model, &ReceiverModel::statusChanged, this,
            [this](const QString &text) { printStatus(u"model"_s, text); });
    connect(&link, &PeerLink::pairingCodeChanged, this, [this] { printPairingCode(); });
    connect(&link, &PeerLink::rememberedChanged, this, [this] { printRemembered(); });
    connect(&link, &PeerLink::listenerReady, this, &HeadlessShell::printListening);
    connect(&m_model, &ReceiverModel::receivedChanged, this, [this] { printReceived(); });
    connect(&m_model, &ReceiverModel::lastTextChanged, this, [this] { printEditor(); });
    connect(&m_model, &ReceiverModel::automaticInputChanged, this,
            [this] { printAutomaticInput(); });

    printStatus(u"link"_s, link.status());
    printStatus(u"model"_s, m_model.status());
    printPairingCode();
    printRemembered();
    printAutomaticInput();
    // Texts already in the list are counted but not printed: with three present, the fourth is the
    // first one shown.
    m_receivedSeen = m_model.received().size();

    m_inputFd = inputFd;
    m_input = new QSocketNotifier(inputFd, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, &HeadlessShell::readInput);
}

void HeadlessShell::readInput() {
    // One read for each activation: the descriptor may be a blocking one, and a second read could
    // hang the event loop. The notifier fires again while bytes are left.
    char chunk[16384];
    const ssize_t n = ::read(m_inputFd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // A descriptor at its end stays readable, so an enabled notifier would fire without pause.
    if (n <= 0) {
        // End of input (or an unreadable one): stop listening to it.
        m_input->setEnabled(false);
        // A last line without a newline still counts as a command, unless it is the tail of one
        // that was too long.
        if (!m_pending.isEmpty() && !m_discarding)
            execute(QString::fromUtf8(m_pending));
        m_pending.clear();
        if (m_options.exitOnEof)
            Q_EMIT finished();
        return;
    }
    // start is the first byte of the chunk not yet used. If "auto on\nqu" arrives and then "it\n",
    // the first call runs "auto on" and keeps "qu", and the second runs "quit".
    qsizetype start = 0;
    const QByteArrayView data(chunk, n);
    for (;;) {
        const qsizetype newline = data.indexOf('\n', start);
        if (newline < 0)
            break;
        if (!m_discarding) {
            // Bytes are joined before they are decoded, so a UTF-8 character split between two
            // reads stays intact.
            m_pending.append(data.sliced(start, newline - start));
            execute(QString::fromUtf8(m_pending));
        }
        m_pending.clear();
        m_discarding = false;
        start = newline + 1;
        if (m_quitting) {
            // Nothing after quit is a command any more.
            m_input->setEnabled(false);
            return;
        }
    }
    if (!m_discarding)
        m_pending.append(data.sliced(start));
    // Bounds what an endless line can hold in memory. While the rest is being discarded m_pending
    // stays empty, so the error appears once for each such line.
    if (m_pending.size() > maximumLineLength) {
        m_pending.clear();
        m_discarding = true;
        printError(L10n::text(u"命令过长，已忽略"_s));
    }
}

// Each false return follows exactly one error line, also when the command was known but its
// argument or the display was not usable. The word count must match, so "copy now" is not taken as
// "copy".
bool HeadlessShell::execute(const QString &rawLine) {
    const QString line = rawLine.trimmed();
    if (line.isEmpty())
        return true;
    // The check for an empty line above guarantees at least one word for first().
    const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
    const QString &command = words.first();
    PeerLink &link = m_model.link();

    if (command == u"refresh-code"_s && words.size() == 1) {
        link.refreshPairingCode();
        return true;
    }
    if (command == u"forget"_s && words.size() == 2) {
        const auto id = Uuid::parse(words[1]);
        if (!id) {
            printError(L10n::text(u"不是有效的设备 ID：%@"_s, {words[1]}));
            return false;
        }
        link.forget(*id);
        return true;
    }
    if (command == u"auto"_s && words.size() == 2 &&
        (words[1] == u"on"_s || words[1] == u"off"_s)) {
        m_model.setAutomaticInput(words[1] == u"on"_s);
        return true;
    }
    if (command == u"append"_s && words.size() == 2) {
        bool ok = false;
        // Positions count from 0, the newest text, and shift by one when another arrives. With
        // three texts, 0 to 2 are valid.
        const qsizetype index = words[1].toLongLong(&ok);
        if (!ok || index < 0 || index >= m_model.received().size()) {
            printError(L10n::text(u"接收列表中没有第 %@ 条"_s, {words[1]}));
            return false;
        }
        m_model.appendToEditor(m_model.received().at(index).text);
        return true;
    }
    if (command == u"copy"_s && words.size() == 1) {
        if (!m_options.clipboard) {
            printError(L10n::text(u"没有显示器，无法使用剪贴板"_s));
            return false;
        }
        m_model.copyText();
        return true;
    }
    if (command == u"request-access"_s && words.size() == 1) {
        m_model.requestAccess();
        return true;
    }
    if (command == u"language"_s && words.size() == 2 &&
        (words[1] == u"system"_s || words[1] == u"en"_s || words[1] == u"zh-Hans"_s)) {
        // The selection changes first, so that the two status lines below come out in the new
        // language.
        m_language.setSelection(words[1]);
        // What the window would show again in the new language.
        printStatus(u"link"_s, L10n::retranslate(link.status()));
        printStatus(u"model"_s, L10n::retranslate(m_model.status()));
        return true;
    }
    if (command == u"quit"_s && words.size() == 1) {
        // Set before the signal; readInput() looks at it after each command to drop whatever
        // follows in the same chunk.
        m_quitting = true;
        Q_EMIT finished();
        return true;
    }
    // The commands named here have to be kept in step with the branches above. The echoed line is
    // cut to 80 characters.
    printError(L10n::text(
        u"无法识别的命令：%@（可用：refresh-code、forget ID、auto on|off、append 序号、copy、request-access、language system|en|zh-Hans、quit）"_s,
        {line.left(80)}));
    return false;
}

void HeadlessShell::printStatus(const QString &source, const QString &text) {
    if (m_options.jsonl) {
        // -1 keeps the object on one line, false leaves non-ASCII text as it is, and replace
        // substitutes invalid UTF-8 where the default would throw. Control characters come out
        // escaped, so a line break in the text cannot split the entry and a NUL cannot end c_str()
        // early.
        printJson(json{{"event", "status"}, {"source", utf8(source)}, {"text", utf8(text)}}
                      .dump(-1, ' ', false, json::error_handler_t::replace)
                      .c_str());
        return;
    }
    printText(source == u"link"_s ? L10n::text(u"连接：%@"_s, {text})
                                  : L10n::text(u"状态：%@"_s, {text}));
}

// Reads the current code from the link, so that start() and the change signal can share it.
void HeadlessShell::printPairingCode() {
    const QString code = m_model.link().pairingCode();
    if (m_options.jsonl) {
        printJson(json{{"event", "pairingCode"}, {"code", utf8(code)}}.dump().c_str());
        return;
    }
    printText(L10n::text(u"配对码：%@"_s, {code}));
}

void HeadlessShell::printRemembered() {
    const QList<RememberedDevice> &devices = m_model.link().remembered();
    if (m_options.jsonl) {
        // Made an array explicitly, so that no devices gives [] and not null.
        json list = json::array();
        for (const RememberedDevice &device : devices)
            list.push_back({{"id", utf8(Uuid::text(device.id))}, {"name", utf8(device.name)}});
        printJson(json{{"event", "remembered"}, {"devices", list}}
                      .dump(-1, ' ', false, json::error_handler_t::replace)
                      .c_str());
        return;
    }
    if (devices.isEmpty()) {
        printText(L10n::text(u"没有已记住的设备"_s));
        return;
    }
    QStringList names;
    for (const RememberedDevice &device : devices)
        names.append(device.name + u" ("_s + Uuid::text(device.id) + u')');
    printText(L10n::text(u"已记住的设备：%@"_s, {names.join(u", "_s)}));
}

// Comes from the signal alone; start() does not print it, so a listener that was ready earlier
// goes unmentioned.
void HeadlessShell::printListening(quint16 port, const QString &service) {
    if (m_options.jsonl) {
        printJson(json{{"event", "listening"}, {"port", port}, {"service", utf8(service)}}
                      .dump(-1, ' ', false, json::error_handler_t::replace)
                      .c_str());
        return;
    }
    printText(L10n::text(u"正在端口 %@ 上等待手机（%@）"_s, {QString::number(port), service}));
}

void HeadlessShell::printReceived() {
    const QList<ReceivedText> &received = m_model.received();
    // The list only grows at the front; print what is new, oldest first.
    const qsizetype added = received.size() - m_receivedSeen;
    m_receivedSeen = received.size();
    // With 3 seen and 5 in the list, added is 2 and entries 1 and 0 are printed in that order. If
    // nothing was added the loop does not run.
    for (qsizetype i = added - 1; i >= 0; --i) {
        const ReceivedText &entry = received.at(i);
        if (m_options.jsonl) {
            printJson(json{{"event", "received"},
                           {"id", utf8(Uuid::text(entry.id))},
                           {"text", utf8(entry.text)}}
                          .dump(-1, ' ', false, json::error_handler_t::replace)
                          .c_str());
        } else {
            printText(L10n::text(u"收到文字：%@"_s, {entry.text}));
        }
    }
}

// Prints the whole text at each change, not the difference.
void HeadlessShell::printEditor() {
    if (m_options.jsonl) {
        printJson(json{{"event", "editor"}, {"text", utf8(m_model.lastText())}}
                      .dump(-1, ' ', false, json::error_handler_t::replace)
                      .c_str());
        return;
    }
    printText(L10n::text(u"编辑框：%@"_s, {m_model.lastText()}));
}

void HeadlessShell::printAutomaticInput() {
    const bool on = m_model.automaticInput();
    if (m_options.jsonl) {
        printJson(json{{"event", "automaticInput"}, {"on", on}}.dump().c_str());
        return;
    }
    printText(on ? L10n::text(u"自动输入：开"_s) : L10n::text(u"自动输入：关"_s));
}

// Errors share the stream with the other entries, so a reader gets them in order.
void HeadlessShell::printError(const QString &text) {
    if (m_options.jsonl) {
        printJson(json{{"event", "error"}, {"text", utf8(text)}}
                      .dump(-1, ' ', false, json::error_handler_t::replace)
                      .c_str());
        return;
    }
    printText(L10n::text(u"错误：%@"_s, {text}));
}

// Readable output passes through here, which is where control characters are removed; a direct
// call of printJson() would skip that.
void HeadlessShell::printText(const QString &line) {
    printJson(readable(line).toUtf8());
}

// Writes one finished line, JSON or not. The flush matters when the output is a pipe: stdio would
// otherwise hold lines back until its buffer fills.
void HeadlessShell::printJson(const QByteArray &bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}
