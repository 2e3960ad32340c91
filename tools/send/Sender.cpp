/*
 * Runs one command of quillcast-send and turns its outcome into an exit code. Listing only browses
 * the local network. Pairing finds a target, opens a session with the code, checks the welcome and
 * stores the receiver with its token in the vault. Sending builds its packets first, then opens
 * the vault, picks a remembered receiver, authenticates with its token and exchanges the packets
 * one at a time, reconnecting when a receipt is lost. The helpers that look for a target return
 * nothing on failure, having already told the error and set the exit code, so their callers just
 * return that code.
 */
#include "Sender.h"

#include "L10n.h"
#include "OpenSslRandom.h"
#include "PairingVault.h"
#include "SecretStoreSelection.h"
#include "SenderSession.h"
#include "TerminalText.h"
#include "Uuid.h"

#include <QEventLoop>
#include <QFile>
#include <QStringDecoder>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

using namespace Qt::StringLiterals;
using json = nlohmann::json;

namespace {

// A welcome token shorter than this is no token the receiver made.
constexpr qsizetype minimumTokenLength = 32;

// The JSON library keeps strings as UTF-8 in std::string, and its dump throws on invalid UTF-8, so
// text goes in through this conversion.
std::string utf8(const QString &text) {
    return text.toStdString();
}

// dump() without an indent writes no line breaks and escapes those inside strings, so one object
// is one line of output. The library's default object sorts its keys: a listed receiver comes out
// as address, host, id, name, port, whatever the order in the source.
QString jsonLine(const json &object) {
    return QString::fromStdString(object.dump());
}

// Names typed by hand match whatever their case, so "studio" finds "Studio". Two receivers may
// therefore match one name, and callers must be ready for several hits.
bool sameName(const QString &a, const QString &b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Standard input as text: UTF-8 only, so that nothing is sent that the user did not write.
std::optional<QString> readStandardInput() {
    // Nothing is returned both when the stream cannot be opened and when its bytes are not UTF-8.
    // Empty input is not a failure here: it gives an empty string, which is left to splitTexts to
    // judge.
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = input.readAll();
    // Stateless makes a sequence cut off at the end of the input an error. A stateful decoder
    // would hold the partial bytes back for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works lazily: the bytes are decoded when the result is converted to QString. The
    // type must stay QString and the error check must come after it, since with auto nothing would
    // have been decoded yet.
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Waits in a local event loop rather than by sleeping, so timers and sockets of this thread are
// still served meanwhile.
void pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

// Results go to out, notices and errors to err. Keeping them apart lets a script read the
// tab-separated or JSON lines without messages mixed in.
Sender::Sender(SendRequest request, Output out, Output err)
    : m_request(std::move(request))
    , m_out(std::move(out))
    , m_err(std::move(err)) {}

Sender::~Sender() = default;

int Sender::run() {
    switch (m_request.command) {
    case SendRequest::Command::list:
        return list();
    case SendRequest::Command::pair:
        return pair();
    case SendRequest::Command::text:
    case SendRequest::Command::key:
        return send();
    }
    // Reached only with a value outside the enumeration, as each command returns from the switch.
    return SendRequest::usageError;
}

// Gives the target in the form that --to accepts. A colon in the host means an IPv6 address, which
// needs brackets to keep the port apart: host ::1 and port 80 give [::1]:80.
QString Sender::where(const Target &target) const {
    const QString port = QString::number(target.port);
    const QString host = terminalSafe(target.host);
    if (host.contains(u':'))
        return QString(u"["_s + host + u"]:"_s + port);
    return QString(host + u':' + port);
}

// Must succeed before m_vault is used. The store and the random source are made first because the
// vault is constructed from them. Only a UserFacingError is turned into a message and false; other
// exceptions pass through.
bool Sender::openVault() {
    try {
        QString notice;
        m_store = makeSecretStore(m_request.keystore, &notice);
        // A notice is not a failure: it is shown and the vault is opened all the same.
        if (!notice.isEmpty())
            m_err(L10n::terminalRetranslate(notice));
        m_random = std::make_unique<OpenSslRandom>();
        m_vault = std::make_unique<PairingVault>(PairingVault::Role::sender, *m_store, *m_random);
        return true;
    } catch (const UserFacingError &error) {
        m_err(L10n::terminalRetranslate(error.localizedDescription()));
        return false;
    }
}

int Sender::list() {
    // Blocks for the browse time, 3000 ms by default, and needs neither the vault nor a pairing.
    const ReceiverFinder::Result found = ReceiverFinder::browse(m_request.browseMs);
    if (found.error) {
        m_err(L10n::terminalText(u"无法在局域网中查找接收器：%@"_s, {*found.error}));
        return SendRequest::noConnection;
    }
    for (const FoundReceiver &receiver : found.receivers) {
        if (m_request.json) {
            m_out(jsonLine({{"name", utf8(receiver.peer.displayName)},
                            {"id", utf8(Uuid::text(receiver.peer.id))},
                            {"host", utf8(receiver.host)},
                            {"address", utf8(receiver.address)},
                            {"port", receiver.port}}));
        } else {
            // Four columns parted by tabs: name, identity, address, port. The host appears only in
            // the JSON form. The name and address come from the network, so they pass through
            // terminalSafe before they reach a terminal.
            m_out(terminalSafe(receiver.peer.displayName) + u'\t' + Uuid::text(receiver.peer.id) +
                  u'\t' + terminalSafe(receiver.address) + u'\t' +
                  QString::number(receiver.port));
        }
    }
    // An empty network is still a successful listing: the remark goes to err, out stays empty and
    // the exit code is 0.
    if (found.receivers.isEmpty())
        m_err(L10n::terminalText(u"局域网中未找到接收器"_s));
    return SendRequest::allSucceeded;
}

// Takes bare pairs of identity and name so that receivers found on the network and remembered ones
// can both be shown. The identity is printed because names may be equal, and it can be given to
// --to as it stands.
void Sender::listChoices(const QList<std::pair<QUuid, QString>> &choices) {
    m_err(L10n::terminalText(u"有多个接收器，请用 --to 选择其一："_s));
    for (const auto &[id, name] : choices)
        m_err(u"  "_s + terminalSafe(name) + u'\t' + Uuid::text(id));
}

// Looks for one receiver, by identity unless that is null, and otherwise by name. exitCode is
// written only when nothing is returned.
std::optional<FoundReceiver> Sender::findOnNetwork(const QUuid &identity, const QString &name,
                                                   int *exitCode) {
    const auto matches = [&](const FoundReceiver &found) {
        return identity.isNull() ? sameName(found.peer.displayName, name)
                                 : found.peer.id == identity;
    };
    const ReceiverFinder::Result found =
        ReceiverFinder::browse(m_request.browseMs, [&](const QList<FoundReceiver> &seen) {
            // An identity names one receiver; a name may be shared, so look the whole while.
            return !identity.isNull() && std::any_of(seen.cbegin(), seen.cend(), matches);
        });
    if (found.error) {
        m_err(L10n::terminalText(u"无法在局域网中查找接收器：%@"_s, {*found.error}));
        *exitCode = SendRequest::noConnection;
        return std::nullopt;
    }
    QList<FoundReceiver> hits;
    for (const FoundReceiver &receiver : found.receivers) {
        if (matches(receiver))
            hits.append(receiver);
    }
    if (hits.isEmpty()) {
        m_err(L10n::terminalText(u"局域网中未找到接收器 %@"_s,
                                 {identity.isNull() ? name : Uuid::text(identity)}));
        *exitCode = SendRequest::noConnection;
        return std::nullopt;
    }
    // Two receivers that share the name asked for end here: guessing could reach the wrong one, so
    // the user gets both identities and exit code 2.
    if (hits.size() > 1) {
        QList<std::pair<QUuid, QString>> choices;
        for (const FoundReceiver &hit : std::as_const(hits))
            choices.append({hit.peer.id, hit.peer.displayName});
        listChoices(choices);
        *exitCode = SendRequest::usageError;
        return std::nullopt;
    }
    return hits.first();
}

// Settles where to pair, in this order: an address from the command line, a search for the
// receiver named, or the only receiver on the network.
std::optional<Sender::Target> Sender::pairingTarget(int *exitCode) {
    if (m_request.address) {
        // A given address is taken without browsing. The identity, when one was given too, is not
        // checked until the welcome arrives in pair(), and a missing name stays empty so that
        // pair() can choose one.
        Target target{m_request.address->host, m_request.address->port, m_request.receiverId,
                      m_request.receiverName.value_or(QString())};
        return target;
    }
    if (m_request.receiverId || m_request.receiverName) {
        const auto found = findOnNetwork(m_request.receiverId.value_or(QUuid()),
                                         m_request.receiverName.value_or(QString()), exitCode);
        if (!found)
            return std::nullopt;
        return Target{found->address, found->port, found->peer.id, found->peer.displayName};
    }
    const ReceiverFinder::Result found = ReceiverFinder::browse(m_request.browseMs);
    if (found.error) {
        m_err(L10n::terminalText(u"无法在局域网中查找接收器：%@"_s, {*found.error}));
        *exitCode = SendRequest::noConnection;
        return std::nullopt;
    }
    if (found.receivers.isEmpty()) {
        m_err(L10n::terminalText(u"局域网中未找到接收器"_s));
        *exitCode = SendRequest::noConnection;
        return std::nullopt;
    }
    // Without --to the target is clear only when exactly one receiver answers; with two or more
    // the user has to choose.
    if (found.receivers.size() > 1) {
        QList<std::pair<QUuid, QString>> choices;
        for (const FoundReceiver &receiver : found.receivers)
            choices.append({receiver.peer.id, receiver.peer.displayName});
        listChoices(choices);
        *exitCode = SendRequest::usageError;
        return std::nullopt;
    }
    const FoundReceiver &only = found.receivers.first();
    return Target{only.address, only.port, only.peer.id, only.peer.displayName};
}

int Sender::pair() {
    int exitCode = SendRequest::noConnection;
    // The target is found before the vault is opened, so a failed search never touches the key
    // store. send() has to do it the other way round, because its candidates come from the vault.
    const auto target = pairingTarget(&exitCode);
    if (!target)
        return exitCode;
    if (!openVault())
        return SendRequest::noConnection;
    // A reference to the vault's own records, not a copy. Changes are made to a copy further down
    // and count only once save() is given it.
    const PairingRecords &records = m_vault->records();

    SenderSession session;
    // Pairing has no token yet, so the session is opened with the fixed name "pair" and the four
    // digits, and the hello carries the code in place of a token. send() uses this machine's
    // identity and the stored token instead.
    const auto result = session.open(target->host, target->port, {u"pair"_s, m_request.code},
                                     PairingHello{records.identity, m_request.code, std::nullopt},
                                     m_request.timeoutMs);
    // Each outcome but authenticated returns from this switch, so the welcome is read only after a
    // successful handshake.
    switch (result.outcome) {
    case SenderSession::Outcome::authenticated:
        break;
    case SenderSession::Outcome::rejected:
        m_err(L10n::terminalText(u"接收器拒绝了配对：%@"_s,
                                 {terminalSafe(L10n::terminalRetranslate(result.reason))}));
        return SendRequest::noConnection;
    case SenderSession::Outcome::closed:
        switch (result.closing) {
        case SenderSession::Closing::wrongKey:
            m_err(L10n::terminalText(u"配对码不对：请核对接收器显示的四位码后重试"_s));
            break;
        // The name "pair" itself was not accepted, which is told apart from a wrong code: typing
        // the code again would not help until the receiver takes pairings.
        case SenderSession::Closing::unknownIdentity:
            m_err(L10n::terminalText(
                u"接收器现在不接受配对：错误次数过多时，请在接收器上刷新配对码"_s));
            break;
        case SenderSession::Closing::afterHandshake:
            m_err(L10n::terminalText(u"%@ 未应答就关闭了连接：可能另一台手机正连着它"_s,
                                     {where(*target)}));
            break;
        case SenderSession::Closing::other:
            m_err(L10n::terminalText(
                u"无法连接 %@：%@"_s,
                {where(*target), terminalSafe(L10n::terminalRetranslate(result.reason))}));
            break;
        }
        return SendRequest::noConnection;
    case SenderSession::Outcome::timedOut:
        m_err(L10n::terminalText(u"连接 %@ 超时"_s, {where(*target)}));
        return SendRequest::noConnection;
    case SenderSession::Outcome::invalidAnswer:
        m_err(L10n::terminalText(u"接收器的应答无效，配对未保存"_s));
        return SendRequest::noConnection;
    }

    const PairingWelcome &welcome = result.welcome;
    // The identity can be compared only if it was known beforehand, from --to or from the network;
    // pairing by address alone takes the one in the welcome. A token of size 31 is refused, one of
    // 32 passes. Nothing has been stored at this point.
    if ((target->identity && welcome.identity != *target->identity) ||
        welcome.token.size() < minimumTokenLength) {
        session.close();
        m_err(L10n::terminalText(u"接收器的应答无效，配对未保存"_s));
        return SendRequest::noConnection;
    }
    PairingRecords updated = records;
    // Paired by address alone: the address is the name.
    QString name = target->name.isEmpty() ? target->host : target->name;
    const auto known = std::find_if(records.devices.cbegin(), records.devices.cend(),
                                    [&](const RememberedDevice &d) { return d.id == welcome.identity; });
    // Pairing by address alone lands here too: the host serves as the name, so a receiver
    // remembered as "Studio" differs from it and needs --replace. The comparison is exact, unlike
    // sameName.
    if (known != records.devices.cend() && known->name != name) {
        // Whoever answered claims to be a receiver we know by another name or address: a
        // receiver that lies about who it is would otherwise take the other's place, and the
        // real one would be refused from then on.
        if (!m_request.replace) {
            session.close();
            m_err(L10n::terminalText(
                u"%@ 自称是已配对的接收器“%@”（%@），配对未保存；如确为同一台接收器，请加 --replace 重新配对"_s,
                {where(*target), terminalSafe(known->name), Uuid::text(welcome.identity)}));
            return SendRequest::noConnection;
        }
        // With --replace and no name given, the remembered name is kept rather than overwritten by
        // the bare host.
        if (target->name.isEmpty())
            name = known->name;
    }
    updated.remember(RememberedDevice{welcome.identity, name, welcome.token});
    try {
        // Success is reported only after this returns. If the save fails, the pairing counts as
        // failed here even though the receiver has already accepted it.
        m_vault->save(updated);
    } catch (const UserFacingError &error) {
        session.close();
        m_err(error.localizedDescription());
        return SendRequest::noConnection;
    }
    session.close();
    if (m_request.json)
        m_out(jsonLine(
            {{"paired", true}, {"id", utf8(Uuid::text(welcome.identity))}, {"name", utf8(name)}}));
    else
        m_out(L10n::terminalText(u"已与 %@ 配对（%@）"_s,
                                 {terminalSafe(name), Uuid::text(welcome.identity)}));
    return SendRequest::allSucceeded;
}

// Chooses which remembered receiver to send to and where it is now. On success device holds the
// full record, token included, for the handshake; on failure exitCode is set and device must not
// be relied on.
std::optional<Sender::Target> Sender::sendingTarget(RememberedDevice *device, int *exitCode) {
    const QList<RememberedDevice> &devices = m_vault->records().devices;
    if (devices.isEmpty()) {
        m_err(L10n::terminalText(
            u"尚未与任何接收器配对；请先运行 quillcast-send pair --code 四位码"_s));
        *exitCode = SendRequest::noConnection;
        return std::nullopt;
    }
    QList<RememberedDevice> candidates;
    for (const RememberedDevice &remembered : devices) {
        // A condition that was not asked for is true for every device, so without --to all
        // remembered receivers stay candidates.
        if ((!m_request.receiverId || remembered.id == *m_request.receiverId) &&
            (!m_request.receiverName || sameName(remembered.name, *m_request.receiverName)))
            candidates.append(remembered);
    }
    if (candidates.isEmpty()) {
        m_err(L10n::terminalText(u"未与接收器 %@ 配对"_s,
                                 {m_request.receiverId
                                      ? Uuid::text(*m_request.receiverId)
                                      : m_request.receiverName.value_or(QString())}));
        *exitCode = SendRequest::noConnection;
        return std::nullopt;
    }
    const auto choicesOf = [](const QList<RememberedDevice> &list) {
        QList<std::pair<QUuid, QString>> choices;
        for (const RememberedDevice &d : list)
            choices.append({d.id, d.name});
        return choices;
    };
    // An address does not say whose token belongs to it. With several candidates left, a token
    // would have to be guessed, so the user must also name the receiver.
    if (candidates.size() > 1 && m_request.address) {
        listChoices(choicesOf(candidates));
        *exitCode = SendRequest::usageError;
        return std::nullopt;
    }
    if (m_request.address) {
        *device = candidates.first();
        return Target{m_request.address->host, m_request.address->port, device->id, device->name};
    }
    if (candidates.size() == 1) {
        *device = candidates.first();
        // The search goes by identity, so a receiver that was renamed or has moved to another
        // address is still found. The empty name is not looked at, as the identity decides.
        const auto found = findOnNetwork(device->id, {}, exitCode);
        if (!found)
            return std::nullopt;
        // The address and port are those seen just now; the identity and name are the remembered
        // ones.
        return Target{found->address, found->port, device->id, device->name};
    }
    // Several remembered: the only one of them on the network now is meant.
    const ReceiverFinder::Result found = ReceiverFinder::browse(m_request.browseMs);
    if (found.error) {
        m_err(L10n::terminalText(u"无法在局域网中查找接收器：%@"_s, {*found.error}));
        *exitCode = SendRequest::noConnection;
        return std::nullopt;
    }
    QList<std::pair<RememberedDevice, FoundReceiver>> present;
    for (const RememberedDevice &candidate : std::as_const(candidates)) {
        for (const FoundReceiver &receiver : found.receivers) {
            if (receiver.peer.id == candidate.id)
                present.append({candidate, receiver});
        }
    }
    // With three remembered and one of them seen, that one is used. With none or two seen, all
    // candidates are listed, not just those present, and the exit code is 2.
    if (present.size() != 1) {
        listChoices(choicesOf(candidates));
        *exitCode = SendRequest::usageError;
        return std::nullopt;
    }
    *device = present.first().first;
    const FoundReceiver &receiver = present.first().second;
    return Target{receiver.address, receiver.port, device->id, device->name};
}

// The JSON form passes the receiver's text on as it came, for programs to read; the plain form
// translates it and makes it fit for a terminal.
void Sender::printReceipt(const Packet &receipt) {
    if (m_request.json) {
        m_out(jsonLine({{"id", utf8(Uuid::text(receipt.id))},
                        {"success", receipt.success},
                        {"text", utf8(receipt.text)}}));
        return;
    }
    m_out((receipt.success ? u"ok\t"_s : u"failed\t"_s) +
          terminalSafe(L10n::terminalRetranslate(receipt.text)));
}

// The packets are complete before anything is opened, so unusable input ends with exit code 2 and
// without a connection.
int Sender::send() {
    QList<Packet> packets;
    if (m_request.command == SendRequest::Command::key) {
        for (const QString &key : std::as_const(m_request.keys))
            packets.append(Packet{.kind = Packet::Kind::key, .text = key});
    } else {
        QStringList texts = m_request.texts;
        if (m_request.readStandardInput) {
            auto input = readStandardInput();
            if (!input) {
                m_err(L10n::terminalText(u"标准输入不是有效的 UTF-8 文字"_s));
                return SendRequest::usageError;
            }
            // As the shell's $(...) does: the line break that ends the input is not part of it.
            if (input->endsWith(u"\r\n"_s))
                input->chop(2);
            else if (input->endsWith(u'\n'))
                input->chop(1);
            // Only one final line break has been removed, so breaks inside the text survive. The
            // input "one", break, "two", break becomes a single text of two lines, or two texts
            // when lines is set.
            auto split = splitTexts(*input, m_request.lines);
            if (const auto *error = std::get_if<UsageError>(&split)) {
                m_err(error->text);
                return SendRequest::usageError;
            }
            texts = std::get<QStringList>(split);
        }
        for (const QString &text : std::as_const(texts))
            packets.append(Packet{.kind = Packet::Kind::transcript, .text = text});
    }

    // Has to come before sendingTarget, which reads the remembered receivers from m_vault.
    if (!openVault())
        return SendRequest::noConnection;
    // Not const, because connectOnce below puts a newly issued token into it. A later reconnection
    // in the same run then uses that token and not the old one.
    RememberedDevice device;
    int exitCode = SendRequest::noConnection;
    const auto target = sendingTarget(&device, &exitCode);
    if (!target)
        return exitCode;
    const QUuid identity = m_vault->records().identity;

    // One session serves the whole run; connectOnce opens it again after each loss.
    SenderSession session;
    // Connects and authenticates; false (with the error told) when that cannot be done.
    // fatal: retrying would not help (refused or an answer not to be trusted).
    const auto connectOnce = [&](bool *fatal) {
        *fatal = false;
        const auto result =
            session.open(target->host, target->port, {Uuid::text(identity), device.token},
                         PairingHello{identity, std::nullopt, device.token}, m_request.timeoutMs);
        // Refusals and invalid answers set fatal. A timeout, a close after the handshake or a
        // failed connection leaves it false, as these may pass by themselves.
        switch (result.outcome) {
        case SenderSession::Outcome::authenticated:
            break;
        case SenderSession::Outcome::rejected:
            *fatal = true;
            m_err(L10n::terminalText(u"接收器拒绝了连接：%@"_s,
                                     {terminalSafe(L10n::terminalRetranslate(result.reason))}));
            return false;
        case SenderSession::Outcome::closed:
            switch (result.closing) {
            case SenderSession::Closing::wrongKey:
            case SenderSession::Closing::unknownIdentity:
                // Forgotten there: the token opens nothing any more.
                *fatal = true;
                m_err(L10n::terminalText(
                    u"%@ 已不认识本机（可能已在接收器上忘记）；请用 quillcast-send pair --code 四位码 重新配对"_s,
                    {where(*target)}));
                return false;
            case SenderSession::Closing::afterHandshake:
                m_err(L10n::terminalText(u"%@ 未应答就关闭了连接：可能另一台手机正连着它"_s,
                                         {where(*target)}));
                return false;
            case SenderSession::Closing::other:
                break;
            }
            m_err(L10n::terminalText(
                u"无法连接 %@：%@"_s,
                {where(*target), terminalSafe(L10n::terminalRetranslate(result.reason))}));
            return false;
        case SenderSession::Outcome::timedOut:
            m_err(L10n::terminalText(u"连接 %@ 超时"_s, {where(*target)}));
            return false;
        case SenderSession::Outcome::invalidAnswer:
            *fatal = true;
            m_err(L10n::terminalText(u"接收器的应答无效"_s));
            return false;
        }
        // Holds even when the address came from the command line: whoever answers there must be
        // the very receiver the token was stored for, or nothing is sent.
        if (result.welcome.identity != device.id ||
            result.welcome.token.size() < minimumTokenLength) {
            *fatal = true;
            session.close();
            m_err(L10n::terminalText(u"接收器的应答无效"_s));
            return false;
        }
        if (result.welcome.token != device.token) {
            // The receiver hands out the token to use from now on.
            device.token = result.welcome.token;
            // The copy is taken from the vault at this moment and differs only in this device's
            // record.
            PairingRecords updated = m_vault->records();
            updated.remember(device);
            try {
                m_vault->save(updated);
            } catch (const UserFacingError &error) {
                // A failed save is told but does not stop the sending: the session is already
                // authenticated, and device holds the new token for any reconnection in this run.
                m_err(error.localizedDescription());
            }
        }
        return true;
    };

    bool fatal = false;
    // The first connection is not retried: a refused key does not get better by trying again.
    if (!connectOnce(&fatal))
        return SendRequest::noConnection;
    // A receipt that reports failure is still an answer: it is printed, the next packet follows,
    // and only the exit code remembers it. A missing receipt, by contrast, can end the whole run.
    bool anyFailed = false;
    for (const Packet &packet : std::as_const(packets)) {
        // Counted for each packet afresh. With the default of 2 retries a packet gets up to three
        // attempts; with 0 the first lost receipt ends the run.
        int retried = 0;
        for (;;) {
            QString reason;
            std::optional<Packet> receipt;
            // After a failed reconnection the session is closed: the exchange is skipped and
            // reason stays empty. The message about a lost receipt is then left out below, because
            // connectOnce has already told what went wrong.
            if (session.isOpen())
                receipt = session.exchange(packet, m_request.timeoutMs, &reason);
            if (receipt) {
                printReceipt(*receipt);
                anyFailed = anyFailed || !receipt->success;
                break;
            }
            // Giving up also drops the packets not yet sent, and exit code 3 takes precedence over
            // failures noted earlier.
            if (retried == m_request.retries) {
                m_err(L10n::terminalText(u"未收到回执，已放弃"_s));
                return SendRequest::noConnection;
            }
            ++retried;
            // The same packet with the same id: a receiver that did take it answers from its
            // ledger instead of entering it twice.
            if (!reason.isEmpty() || session.isOpen())
                m_err(L10n::terminalText(
                    u"未收到回执（%@），重新连接后以同一 id 再发一次（%@/%@）"_s,
                    {reason.isEmpty() ? L10n::terminalText(u"等待超时"_s) : reason,
                     QString::number(retried), QString::number(m_request.retries)}));
            // The old connection is dropped even if it still seems open, so a late receipt cannot
            // be taken for the answer to the repeated packet. The wait then doubles with each
            // retry: 250, 500, 1000, 2000 and 4000 ms, and stays at 4000 because the shift is
            // capped at 4.
            session.close();
            // A moment for the network (or the receiver) to get over whatever lost the receipt.
            pause(250 << qMin(retried - 1, 4));
            // Only a fatal failure ends the run here. After any other the loop goes round with a
            // closed session and uses up one more retry, so failed reconnections count against the
            // same limit as lost receipts.
            if (!connectOnce(&fatal) && fatal)
                return SendRequest::noConnection;
        }
    }
    session.close();
    // Reached only when every packet got a receipt: 0 if all reported success, 1 if at least one
    // did not.
    return anyFailed ? SendRequest::oneFailed : SendRequest::allSucceeded;
}
