#include "HeadlessShell.h"

#include "Json.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "OutputWriter.h"
#include "PageLink.h"
#include "PairingRecords.h"
#include "PeerLink.h"
#include "QrCode.h"
#include "ReceiverModel.h"
#include "Uuid.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A command line longer than this is no command; its bytes are dropped up to the next newline.
constexpr qsizetype maximumLineLength = 64 * 1024;

// What a reply repeats of a command: enough to recognise it, not a 70 KB argument echoed back.
QString echoed(const QString &word) {
    return word.left(80);
}

// A readable line as it may go to a terminal: texts from the phone must not move the cursor,
// change colours or start a line of their own. Line breaks are indented, so that a multi-line
// text stays one entry of the output; other control characters become U+FFFD.
QString readable(const QString &line) {
    QString out;
    out.reserve(line.size());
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

HeadlessShell::HeadlessShell(ReceiverModel &model, LanguageSettings &language, Options options,
                             std::FILE *out, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_language(language)
    , m_options(options)
    , m_writer(std::make_unique<OutputWriter>(::fileno(out)))
    , m_terminal(::isatty(::fileno(out)) == 1) {
    m_writer->droppedLine = [this](qsizetype count) { return droppedLine(count); };
    m_writer->enlargePipe();
    // Whoever read our output left while we had nothing to say: end as after a failed write.
    connect(m_writer.get(), &OutputWriter::readerLeft, this, [this] {
        if (m_quitting)
            return;
        m_quitting = true;
        Q_EMIT finished();
    });
    // The dispatcher is awake again once a turn's events (a packet and its receipt) are done:
    // what they changed is written then, once per turn, without a timer to arm and fire and
    // without an extra look at the descriptors. Without a dispatcher (no application yet)
    // lines go out when the shell ends or reports an error.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, &HeadlessShell::writeEvents);
}

HeadlessShell::~HeadlessShell() {
    // What this turn changed still goes out; the writer then drains what it can.
    writeEvents();
    m_writer->droppedLine = nullptr;
}

void HeadlessShell::start(int inputFd) {
    PeerLink &link = m_model.link();
    connect(&link, &PeerLink::statusChanged, this,
            [this](const QString &text) { printStatus(u"link"_s, text); });
    connect(&m_model, &ReceiverModel::statusChanged, this,
            [this](const QString &text) { printStatus(u"model"_s, text); });
    connect(&link, &PeerLink::pairingCodeChanged, this, [this] { printPairingCode(); });
    connect(&link, &PeerLink::rememberedChanged, this, [this] { printRemembered(); });
    connect(&link, &PeerLink::listenerReady, this, &HeadlessShell::printListening);
    connect(&link, &PeerLink::advertisingChanged, this, &HeadlessShell::printAdvertising);
    connect(&m_model, &ReceiverModel::receivedChanged, this, [this] { printReceived(); });
    connect(&m_model, &ReceiverModel::lastTextChanged, this, [this] { printEditor(); });
    connect(&m_model, &ReceiverModel::automaticInputChanged, this,
            [this] { printAutomaticInput(); });

    printStatus(u"link"_s, link.status());
    printStatus(u"model"_s, m_model.status());
    printPairingCode();
    printRemembered();
    printAutomaticInput();
    if (PageLink *page = m_options.page) {
        connect(page, &PageLink::addressChanged, this, [this] { printPage(); });
        connect(page, &PageLink::secretsChanged, this, [this] { printPage(); });
        connect(page, &PageLink::fingerprintChanged, this, [this] { printPage(); });
        printPage();
    }
    m_receivedSeen = m_model.receivedCount();

    m_inputFd = inputFd;
    m_input = new QSocketNotifier(inputFd, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, &HeadlessShell::readInput);
}

void HeadlessShell::readInput() {
    char chunk[16384];
    const ssize_t n = ::read(m_inputFd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // End of input (or an unreadable one): stop listening to it.
        m_input->setEnabled(false);
        if (!m_pending.isEmpty() && !m_discarding)
            execute(QString::fromUtf8(m_pending));
        m_pending.clear();
        if (m_options.exitOnEof)
            Q_EMIT finished();
        return;
    }
    qsizetype start = 0;
    const QByteArrayView data(chunk, n);
    for (;;) {
        const qsizetype newline = data.indexOf('\n', start);
        if (newline < 0)
            break;
        if (!m_discarding) {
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
    if (m_pending.size() > maximumLineLength) {
        m_pending.clear();
        m_discarding = true;
        printError(L10n::terminalText(u"命令过长，已忽略"_s));
    }
}

bool HeadlessShell::execute(const QString &rawLine) {
    const QString line = rawLine.trimmed();
    if (line.isEmpty())
        return true;
    const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
    const QString &command = words.first();
    const QStringList arguments = words.mid(1);
    PeerLink &link = m_model.link();
    // Each reply says what happened, or what is wrong and how to say it right.
    const auto refuse = [this](const QString &text) {
        printError(text);
        return false;
    };
    const auto noArguments = [&] {
        return arguments.isEmpty() || refuse(L10n::terminalText(u"%@ 不带参数"_s, {echoed(command)}));
    };

    if (command == u"refresh-code"_s) {
        if (!noArguments())
            return false;
        link.refreshPairingCode();
        return true;
    }
    if (command == u"forget"_s) {
        if (arguments.size() != 1)
            return refuse(L10n::terminalText(u"用法：forget 设备ID（见“已记住的设备”）"_s));
        const auto id = Uuid::parse(arguments[0]);
        if (!id)
            return refuse(L10n::terminalText(u"不是有效的设备 ID：%@"_s, {echoed(arguments[0])}));
        const QList<RememberedDevice> &devices = link.remembered();
        const bool known = std::any_of(devices.cbegin(), devices.cend(),
                                       [&](const RememberedDevice &d) { return d.id == *id; });
        if (!known)
            return refuse(L10n::terminalText(u"没有 ID 为 %@ 的已记住设备"_s, {Uuid::text(*id)}));
        link.forget(*id);
        return true;
    }
    if (command == u"auto"_s) {
        if (arguments.size() != 1 || (arguments[0] != u"on"_s && arguments[0] != u"off"_s))
            return refuse(L10n::terminalText(u"用法：auto on 或 auto off"_s));
        m_model.setAutomaticInput(arguments[0] == u"on"_s);
        return true;
    }
    if (command == u"append"_s) {
        if (arguments.size() != 1)
            return refuse(L10n::terminalText(u"用法：append 序号（0 为最新收到的一条）"_s));
        bool ok = false;
        const qsizetype index = arguments[0].toLongLong(&ok);
        if (!ok)
            return refuse(L10n::terminalText(u"不是数字：%@"_s, {echoed(arguments[0])}));
        if (index < 0 || index >= m_model.received().size())
            return refuse(L10n::terminalText(u"接收列表中没有第 %@ 条"_s, {echoed(arguments[0])}));
        m_model.appendToEditor(m_model.received().at(index).text);
        return true;
    }
    if (command == u"copy"_s) {
        if (!noArguments())
            return false;
        if (!m_options.clipboard)
            return refuse(L10n::terminalText(u"没有显示器，无法使用剪贴板"_s));
        if (m_model.lastText().isEmpty())
            return refuse(L10n::terminalText(
                u"编辑框是空的，没有可复制的文字（可先用 append 序号 加入收到的文字）"_s));
        m_model.copyText();
        return true;
    }
    if (command == u"request-access"_s) {
        if (!noArguments())
            return false;
        // Already on: the model has nothing to say, but the command deserves an answer.
        bool answered = false;
        const QMetaObject::Connection spy = connect(&m_model, &ReceiverModel::statusChanged, this,
                                                    [&answered] { answered = true; });
        m_model.requestAccess();
        disconnect(spy);
        if (!answered)
            printNotice(L10n::terminalText(u"辅助功能已开启，无需再次请求"_s));
        return true;
    }
    if (command == u"language"_s) {
        if (arguments.size() != 1)
            return refuse(L10n::terminalText(u"用法：language system、en 或 zh-Hans"_s));
        if (arguments[0] != u"system"_s && arguments[0] != u"en"_s && arguments[0] != u"zh-Hans"_s)
            return refuse(L10n::terminalText(u"未知的语言：%@（可用：system、en、zh-Hans）"_s,
                                             {echoed(arguments[0])}));
        m_language.setSelection(arguments[0]);
        // What the window would show again in the new language.
        printStatus(u"link"_s, L10n::retranslate(link.status()));
        printStatus(u"model"_s, L10n::retranslate(m_model.status()));
        return true;
    }
    if (command == u"quit"_s) {
        if (!noArguments())
            return false;
        m_quitting = true;
        Q_EMIT finished();
        return true;
    }
    return refuse(L10n::terminalText(
        u"无法识别的命令：%@（可用：refresh-code、forget ID、auto on|off、append 序号、copy、request-access、language system|en|zh-Hans、quit）"_s,
        {echoed(command)}));
}

void HeadlessShell::printStatus(const QString &source, const QString &text) {
    const bool fromLink = source == u"link"_s;
    // A status that did not change says nothing new: one line per change, not per text.
    const int slot = fromLink ? 1 : 0;
    if (m_statusPrinted[slot] && m_printedStatus[slot] == text)
        return;
    m_statusPrinted[slot] = true;
    m_printedStatus[slot] = text;
    // Statuses are made in the interface language (the phone's receipts share them); the
    // terminal may speak another one (the C locale).
    if (L10n::terminalLanguageCode() == L10n::languageCode())
        post(StatusEvent{fromLink, text});
    else
        post(StatusEvent{fromLink, L10n::terminalRetranslate(text)});
}

void HeadlessShell::printPairingCode() {
    post(PairingCodeEvent{m_model.link().pairingCode()});
}

// Each of these says something only when it changed: a phone that reconnects again and again
// sets the same list, and the same listener, every time.
void HeadlessShell::printRemembered() {
    const QList<RememberedDevice> &remembered = m_model.link().remembered();
    if (m_printedRemembered && *m_printedRemembered == remembered)
        return;
    m_printedRemembered = remembered;
    post(RememberedEvent{remembered});
}

void HeadlessShell::printListening(quint16 port, const QString &service) {
    const ListeningEvent event{port, service};
    if (m_printedListening && m_printedListening->port == port &&
        m_printedListening->service == service)
        return;
    m_printedListening = event;
    post(event);
}

void HeadlessShell::printPage() {
    const PageLink *page = m_options.page;
    if (page && !page->address().isEmpty())
        post(PageEvent{page->address(), page->pairingAddress(), page->pageCode(),
                       page->fingerprint()});
}

void HeadlessShell::printAdvertising(bool announced, const QString &reason,
                                     const QStringList &addresses, quint16 port) {
    // The readable output has it in the status line already.
    if (!m_options.jsonl)
        return;
    const AdvertisingEvent event{announced, reason, addresses, port};
    if (m_printedAdvertising && m_printedAdvertising->announced == announced &&
        m_printedAdvertising->reason == reason && m_printedAdvertising->addresses == addresses &&
        m_printedAdvertising->port == port)
        return;
    m_printedAdvertising = event;
    post(event);
}

void HeadlessShell::printReceived() {
    const QList<ReceivedText> &received = m_model.received();
    // New texts come in at the front (the oldest leave at the back once the list is full);
    // print what is new, oldest first.
    const qsizetype added =
        qsizetype(std::min<quint64>(m_model.receivedCount() - m_receivedSeen, received.size()));
    m_receivedSeen = m_model.receivedCount();
    for (qsizetype i = added - 1; i >= 0; --i) {
        const ReceivedText &entry = received.at(i);
        post(ReceivedEvent{entry.id, entry.text});
    }
}

void HeadlessShell::printEditor() {
    post(EditorEvent{m_model.lastText()});
}

void HeadlessShell::printAutomaticInput() {
    post(AutomaticInputEvent{m_model.automaticInput()});
}

void HeadlessShell::printError(const QString &text) {
    post(ErrorEvent{text});
}

void HeadlessShell::reportError(const QString &text) {
    printError(L10n::terminalRetranslate(text));
    writeEvents();
}

void HeadlessShell::printNotice(const QString &text) {
    post(NoticeEvent{text});
}

void HeadlessShell::post(Event event) {
    m_events.push_back(std::move(event));
}

void HeadlessShell::writeEvents() {
    if (m_events.empty())
        return;
    // Swapped with a list kept for the purpose, so that neither is allocated again each turn;
    // rendering may post (a dropped-lines report does not, but keep it safe).
    std::swap(m_events, m_rendering);
    for (const Event &event : m_rendering)
        m_writer->queueLine(render(event));
    m_rendering.clear();
    m_writer->flush();
    // Whoever read our output is gone (`quillcast --headless | head -3`): end as a pipeline
    // expects, in order.
    if (m_writer->readerGone() && !m_quitting) {
        m_quitting = true;
        Q_EMIT finished();
    }
}

namespace {

// A JSON object written by hand, keys in the order given; strings as Json::quoted writes them
// (the same bytes as the library wrote). Pieces are copied in with Json::appendRaw: the general
// QByteArray::append cost more than the rest of a line.
class JsonObject {
public:
    // reserve: room for the values beyond the small ones (a string takes up to three bytes a
    // unit).
    explicit JsonObject(qsizetype reserve = 0) {
        m_out.reserve(96 + reserve);
        m_out.append('{');
    }
    JsonObject &string(const char *key, QStringView value) {
        this->key(key);
        Json::appendQuoted(m_out, value);
        return *this;
    }
    // A string value that needs no escaping.
    JsonObject &name(const char *key, const char *value) {
        this->key(key);
        const qsizetype at = m_out.size();
        const std::size_t length = std::strlen(value);
        m_out.resize(at + qsizetype(length) + 2);
        char *to = m_out.data() + at;
        *to++ = '"';
        std::memcpy(to, value, length);
        to[length] = '"';
        return *this;
    }
    JsonObject &uuid(const char *key, const QUuid &value) {
        this->key(key);
        const qsizetype at = m_out.size();
        m_out.resize(at + 38);
        char *to = m_out.data() + at;
        *to = '"';
        *Uuid::writeText(to + 1, value) = '"';
        return *this;
    }
    JsonObject &number(const char *key, qint64 value) {
        return raw(key, QByteArray::number(value));
    }
    JsonObject &boolean(const char *key, bool value) { return raw(key, value ? "true" : "false"); }
    JsonObject &raw(const char *key, QByteArrayView json) {
        this->key(key);
        Json::appendRaw(m_out, json);
        return *this;
    }
    QByteArray take() {
        m_out.append('}');
        return std::move(m_out);
    }

private:
    // ,"name": (no comma first)
    void key(const char *name) {
        const std::size_t length = std::strlen(name);
        const bool first = m_out.size() == 1;
        const qsizetype at = m_out.size();
        m_out.resize(at + qsizetype(length) + (first ? 3 : 4));
        char *to = m_out.data() + at;
        if (!first)
            *to++ = ',';
        *to++ = '"';
        std::memcpy(to, name, length);
        to += length;
        *to++ = '"';
        *to = ':';
    }

    QByteArray m_out;
};

// An event line: {"event":NAME, ...}.
JsonObject eventLine(const char *name, qsizetype reserve = 0) {
    JsonObject line(reserve);
    return std::move(line.name("event", name));
}

} // namespace

QByteArray HeadlessShell::render(const Event &event) const {
    const bool jsonl = m_options.jsonl;
    if (const auto *e = std::get_if<ReceivedEvent>(&event)) {
        if (!jsonl)
            return readableLine(L10n::terminalText(u"收到文字：%@"_s, {e->text}));
        return eventLine("received", 3 * e->text.size())
            .uuid("id", e->id)
            .string("text", e->text)
            .take();
    }
    if (const auto *e = std::get_if<StatusEvent>(&event)) {
        if (!jsonl)
            return readableLine(e->fromLink ? L10n::terminalText(u"连接：%@"_s, {e->text})
                                            : L10n::terminalText(u"状态：%@"_s, {e->text}));
        return eventLine("status", 3 * e->text.size())
            .raw("source", e->fromLink ? "\"link\"" : "\"model\"")
            .string("text", e->text)
            .take();
    }
    if (const auto *e = std::get_if<PairingCodeEvent>(&event)) {
        if (!jsonl)
            // No code after too many attempts, until the code is refreshed.
            return readableLine(e->code.isEmpty()
                                    ? L10n::terminalText(u"配对码：无（请刷新配对码）"_s)
                                    : L10n::terminalText(u"配对码：%@"_s, {e->code}));
        return eventLine("pairingCode").string("code", e->code).take();
    }
    if (const auto *e = std::get_if<RememberedEvent>(&event)) {
        if (jsonl) {
            QByteArray list = "[";
            for (const RememberedDevice &device : e->devices) {
                if (list.size() > 1)
                    list.append(',');
                list.append(JsonObject().uuid("id", device.id).string("name", device.name).take());
            }
            list.append(']');
            return eventLine("remembered").raw("devices", list).take();
        }
        if (e->devices.isEmpty())
            return readableLine(L10n::terminalText(u"没有已记住的设备"_s));
        QStringList names;
        for (const RememberedDevice &device : e->devices)
            names.append(device.name + u" ("_s + Uuid::text(device.id) + u')');
        return readableLine(L10n::terminalText(u"已记住的设备：%@"_s, {names.join(u", "_s)}));
    }
    if (const auto *e = std::get_if<ListeningEvent>(&event)) {
        if (!jsonl)
            return readableLine(L10n::terminalText(u"正在端口 %@ 上等待手机（%@）"_s,
                                                   {QString::number(e->port), e->service}));
        return eventLine("listening").number("port", e->port).string("service", e->service).take();
    }
    if (const auto *e = std::get_if<EditorEvent>(&event)) {
        if (!jsonl)
            return readableLine(L10n::terminalText(u"编辑框：%@"_s, {e->text}));
        return eventLine("editor", 3 * e->text.size()).string("text", e->text).take();
    }
    if (const auto *e = std::get_if<AutomaticInputEvent>(&event)) {
        if (!jsonl)
            return readableLine(e->on ? L10n::terminalText(u"自动输入：开"_s)
                                      : L10n::terminalText(u"自动输入：关"_s));
        return eventLine("automaticInput").boolean("on", e->on).take();
    }
    if (const auto *e = std::get_if<AdvertisingEvent>(&event)) {
        JsonObject line = eventLine("advertising");
        line.boolean("announced", e->announced);
        if (!e->announced) {
            QByteArray list = "[";
            for (const QString &address : e->addresses) {
                if (list.size() > 1)
                    list.append(',');
                list.append(Json::quoted(address));
            }
            list.append(']');
            line.string("reason", e->reason).raw("addresses", list).number("port", e->port);
        }
        return line.take();
    }
    if (const auto *e = std::get_if<PageEvent>(&event)) {
        if (jsonl) {
            auto line = eventLine("page")
                            .string("address", e->address)
                            .string("pairingAddress", e->pairingAddress)
                            .string("code", e->code);
            if (!e->fingerprint.isEmpty())
                line.string("fingerprint", e->fingerprint);
            return line.take();
        }
        // The QR code opens the page and pairs it; the address and the code do it by hand.
        QByteArray out = readableLine(
            L10n::terminalText(u"手机网页：%@（网页配对码：%@）"_s, {e->address, e->code}));
        // What the browser's certificate viewer must show before the user goes past its warning.
        if (!e->fingerprint.isEmpty())
            out += '\n' +
                   readableLine(L10n::terminalText(u"证书指纹（SHA-256）：%@"_s, {e->fingerprint}));
        for (const QString &row : QrCode::encode(e->pairingAddress).terminalRows(m_terminal))
            out += '\n' + row.toUtf8();
        return out;
    }
    if (const auto *e = std::get_if<NoticeEvent>(&event)) {
        if (!jsonl)
            return readableLine(e->text);
        return eventLine("notice", 3 * e->text.size()).string("text", e->text).take();
    }
    const auto &e = std::get<ErrorEvent>(event);
    if (!jsonl)
        return readableLine(L10n::terminalText(u"错误：%@"_s, {e.text}));
    return eventLine("error", 3 * e.text.size()).string("text", e.text).take();
}

QByteArray HeadlessShell::readableLine(const QString &line) const {
    return readable(line).toUtf8();
}

QByteArray HeadlessShell::droppedLine(qsizetype count) const {
    if (m_options.jsonl)
        return eventLine("dropped").number("lines", count).take();
    return readableLine(
        L10n::terminalText(u"标准输出无人读取，已丢弃 %@ 行输出"_s, {QString::number(count)}));
}
