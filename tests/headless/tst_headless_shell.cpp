/*
 * Runs the headless shell against a receiver model made of fakes and checks what it prints.
 * Commands reach the shell either by a direct call to execute or as bytes through a pipe, and
 * texts from the phone are simulated by calling the model's receive. The shell writes to a
 * temporary file, from which the rig returns what was added since the last read. Since output
 * appears at the end of an event loop turn, a test usually acts, lets a turn pass and then
 * compares lines. Reading also discards, so many tests first read once to clear the output of
 * their own setup.
 */
#include "FakeConnection.h"
#include "FakeDefaults.h"
#include "FakeReceiver.h"
#include "HeadlessShell.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "NetworkError.h"
#include "PageCertificate.h"
#include "PageLink.h"
#include "PeerLink.h"
#include "ReceiverModel.h"
#include "TextInjector.h"

#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

using namespace Qt::StringLiterals;
using nlohmann::json;

namespace {

// The shell on a model of fakes, writing into a temporary file that the test reads back.
struct Rig : FakeReceiver {
    FakeDefaults defaults;
    // This hides the base's unique_ptr of the same name, hence the qualified access. The base is
    // built first, so the model already exists here.
    ReceiverModel &model = *FakeReceiver::model; // the same model, as a reference
    LanguageSettings language{defaults};
    std::FILE *out = std::tmpfile();
    long readFrom = 0;
    std::unique_ptr<PageLink> page;
    // Declared last because it is given the model, the language settings, the file and the page:
    // it is built after them and destroyed before them.
    HeadlessShell shell;

    explicit Rig(bool jsonl, bool clipboard = true)
        : Rig(jsonl, clipboard, {}) {}
    // With the phone page that makePage serves.
    Rig(bool jsonl, bool clipboard,
        const std::function<std::unique_ptr<PageLink>(ReceiverModel &)> &makePage)
        : FakeReceiver(false)
        , page(makePage ? makePage(model) : nullptr)
        , shell(model, language, HeadlessShell::Options{jsonl, false, clipboard, page.get()}, out) {
        // This setting outlives the rig, so the destructor has to reset it; otherwise it would
        // point at destroyed defaults.
        L10n::setDefaults(&defaults);
        // The shell reads its commands from one end of this pipe, and the test keeps the other end
        // to type into.
        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        m_input = fds[1];
        shell.start(fds[0]);
        lines(); // the opening state
    }
    ~Rig() {
        L10n::setDefaults(nullptr);
        std::fclose(out);
        ::close(m_input);
    }

    // What was printed since the last call, one entry a line. Output is written at the end of
    // a turn of the event loop, so a turn runs first.
    QStringList lines() {
        QCoreApplication::processEvents();
        return written();
    }
    // The same without a turn of the event loop.
    QStringList written() {
        // The size of the file gives the end of the new output. Reading starts where the last call
        // stopped, and readFrom then moves to the end, so no line is returned twice.
        std::fseek(out, 0, SEEK_END);
        const long end = std::ftell(out);
        QByteArray bytes(end - readFrom, Qt::Uninitialized);
        std::fseek(out, readFrom, SEEK_SET);
        const size_t n = std::fread(bytes.data(), 1, size_t(bytes.size()), out);
        readFrom = end;
        bytes.truncate(qsizetype(n));
        QStringList result = QString::fromUtf8(bytes).split(u'\n');
        // Each printed line ends in a newline, so the split leaves an empty last piece: "a\nb\n"
        // gives a, b and an empty string. With no new output that piece is the whole list, and the
        // result is empty.
        result.removeLast();
        return result;
    }

    void type(const QByteArray &bytes) {
        QVERIFY(::write(m_input, bytes.constData(), size_t(bytes.size())) == bytes.size());
        // The pipe is read from the event loop on this same thread, so the loop has to run before
        // the typed bytes can have an effect.
        for (int i = 0; i < 8; ++i)
            QCoreApplication::processEvents();
    }

private:
    int m_input = -1;
};

// One field of a JSON line, as text.
QString field(const QString &line, const char *key) {
    // Throws when the line is not valid JSON, or when the field is missing or not a string, so a
    // malformed line cannot pass as an empty value.
    return QString::fromStdString(json::parse(line.toStdString())[key].get<std::string>());
}

Packet transcript(const QString &text) {
    return Packet{.kind = Packet::Kind::transcript, .text = text};
}

} // namespace

class TestHeadlessShell final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The lines are read in Chinese.
    void init() { L10n::setSystemLanguages({u"zh-CN"_s}); }

    void unknownCommandsGetOneErrorLine_data() {
        QTest::addColumn<QString>("line");
        QTest::newRow("unknown") << u"fly"_s;
        QTest::newRow("missing argument") << u"forget"_s;
        QTest::newRow("bad id") << u"forget 1234"_s;
        QTest::newRow("auto maybe") << u"auto maybe"_s;
        // A fresh rig has received no text, so even index 0 is out of range.
        QTest::newRow("append out of range") << u"append 0"_s;
        QTest::newRow("append not a number") << u"append first"_s;
        QTest::newRow("language") << u"language fr"_s;
        // The stray word must keep quit from taking effect, which is why the test also counts the
        // finished signal.
        QTest::newRow("extra word") << u"quit now"_s;
    }

    void unknownCommandsGetOneErrorLine() {
        QFETCH(QString, line);
        Rig rig(true);
        QSignalSpy finished(&rig.shell, &HeadlessShell::finished);
        QVERIFY(!rig.shell.execute(line));
        const QStringList out = rig.lines();
        QCOMPARE(out.size(), 1);
        QCOMPARE(field(out.first(), "event"), u"error"_s);
        QCOMPARE(finished.count(), 0);
    }

    // A huge word is cut in the reply, as an unknown command is.
    void repliesDoNotEchoAHugeArgument_data() {
        QTest::addColumn<QString>("line");
        // All digits, so for append it looks like a number, though one far too large for any
        // integer type.
        const QString huge(70000, u'7');
        QTest::newRow("forget") << u"forget "_s + huge;
        QTest::newRow("append") << u"append "_s + huge;
        QTest::newRow("language") << u"language "_s + huge;
        QTest::newRow("unknown command") << huge;
        // Here the command itself is the huge word, and a reply that complains about the argument
        // has to shorten the command's name too.
        QTest::newRow("stray argument of a long command") << huge + u" x"_s;
    }
    void repliesDoNotEchoAHugeArgument() {
        QFETCH(QString, line);
        Rig rig(true);
        QVERIFY(!rig.shell.execute(line));
        const QStringList out = rig.lines();
        QCOMPARE(out.size(), 1);
        QCOMPARE(field(out.first(), "event"), u"error"_s);
        // The limit leaves room for the message around a shortened word; an echo of the whole word
        // would take 70000 characters.
        QVERIFY2(field(out.first(), "text").size() < 300, qPrintable(out.first().left(400)));
    }

    // Each refusal says what is wrong and how to say it right.
    void repliesSayWhatIsWrong_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("reply");
        QTest::newRow("forget without an id")
            << u"forget"_s << u"Usage: forget ID (see “Remembered devices”)"_s;
        // The ID is typed in small letters and expected in capitals, so the reply must not simply
        // repeat the typed word.
        QTest::newRow("forget an unknown id")
            << u"forget 5b0e3c9a-2f4d-4c1e-9a51-3d2b7e8f6a10"_s
            << u"No remembered device has the ID 5B0E3C9A-2F4D-4C1E-9A51-3D2B7E8F6A10"_s;
        QTest::newRow("append without an index")
            << u"append"_s << u"Usage: append INDEX (0 is the newest received text)"_s;
        QTest::newRow("append a word") << u"append x"_s << u"Not a number: x"_s;
        QTest::newRow("append past the end")
            << u"append 3"_s << u"The received list has no entry 3"_s;
        QTest::newRow("auto maybe") << u"auto maybe"_s << u"Usage: auto on or auto off"_s;
        QTest::newRow("unknown language")
            << u"language klingon"_s << u"Unknown language: klingon (choose system, en or zh-Hans)"_s;
        QTest::newRow("language without one")
            << u"language"_s << u"Usage: language system, en or zh-Hans"_s;
        QTest::newRow("copy an empty editor")
            << u"copy"_s
            << u"The editor is empty: nothing to copy (add a received text first with append INDEX)"_s;
        QTest::newRow("stray argument")
            << u"refresh-code now"_s << u"refresh-code takes no arguments"_s;
    }

    void repliesSayWhatIsWrong() {
        QFETCH(QString, line);
        QFETCH(QString, reply);
        Rig rig(true);
        // Overrides the Chinese set in init. It is written straight into the defaults rather than
        // through the language command, which would print lines of its own and upset the count
        // below.
        rig.defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
        const QList<RememberedDevice> before = rig.model.link().remembered();
        QVERIFY(!rig.shell.execute(line));
        const QStringList out = rig.lines();
        QCOMPARE(out.size(), 1);
        QCOMPARE(field(out.first(), "event"), u"error"_s);
        QCOMPARE(field(out.first(), "text"), reply);
        // A refused command must leave no trace: the remembered devices are as before and nothing
        // was put on the pasteboard.
        QCOMPARE(rig.model.link().remembered(), before);
        QVERIFY(rig.desktop.pasteboard.strings.isEmpty());
    }

    // Accessibility already on: the model has nothing new to say, the shell still answers.
    void requestAccessAlwaysAnswers() {
        Rig rig(true);
        rig.defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
        rig.desktop.accessibility.requestAnswer = Accessibility::TrustRequest::alreadyEnabled;
        QVERIFY(rig.shell.execute(u"request-access"_s));
        const QStringList out = rig.lines();
        QCOMPARE(out.size(), 1);
        QCOMPARE(field(out.first(), "event"), u"notice"_s);
        QCOMPARE(field(out.first(), "text"), u"Accessibility is already on; nothing to do"_s);

        // When access has just been turned on, the answer is a status line in place of the notice.
        // Either way the user gets exactly one line.
        rig.desktop.accessibility.requestAnswer = Accessibility::TrustRequest::enabled;
        QVERIFY(rig.shell.execute(u"request-access"_s));
        const QStringList enabled = rig.lines();
        QCOMPARE(enabled.size(), 1);
        QCOMPARE(field(enabled.first(), "event"), u"status"_s);
    }

    void commandsActOnTheModel() {
        Rig rig(true);
        // Automatic input is off so that the texts just wait in the received list for append.
        rig.model.setAutomaticInput(false);
        rig.model.receive(transcript(u"one"_s), [](DeliveryOutcome) {});
        rig.model.receive(transcript(u"two\nlines"_s), [](DeliveryOutcome) {});
        rig.lines();

        // Index 0 is the newest text, so 1 means "one" and 0 means "two\nlines". Appending them in
        // this order puts a newline between them, and the spaces around the second command are
        // ignored.
        QVERIFY(rig.shell.execute(u"append 1"_s));
        QVERIFY(rig.shell.execute(u"  append 0  "_s));
        QCOMPARE(rig.model.lastText(), u"one\ntwo\nlines"_s);

        QVERIFY(rig.shell.execute(u"auto on"_s));
        QVERIFY(rig.model.automaticInput());

        const QString code = rig.model.link().pairingCode();
        rig.random.queued.append(QByteArray(8, '\x01'));
        QVERIFY(rig.shell.execute(u"refresh-code"_s));
        QVERIFY(rig.model.link().pairingCode() != code || rig.random.calls > 0);

        QVERIFY(rig.shell.execute(u"copy"_s));
        QCOMPARE(rig.desktop.pasteboard.strings.last(), rig.model.lastText());

        QSignalSpy finished(&rig.shell, &HeadlessShell::finished);
        QVERIFY(rig.shell.execute(u"quit"_s));
        QCOMPARE(finished.count(), 1);
    }

    void copyWithoutAClipboardIsAnError() {
        Rig rig(false, false);
        // The editor must hold something, or copy would be refused for being empty and the missing
        // clipboard would go untested.
        rig.model.setLastText(u"x"_s);
        rig.lines();
        QVERIFY(!rig.shell.execute(u"copy"_s));
        QCOMPARE(rig.lines(), QStringList{u"错误：没有显示器，无法使用剪贴板"_s});
        QVERIFY(rig.desktop.pasteboard.strings.isEmpty());
    }

    void languageSwitchReprintsTheStatusLines() {
        Rig rig(true);
        QVERIFY(rig.shell.execute(u"language en"_s));
        QCOMPARE(rig.defaults.values.value(u"interfaceLanguage"_s), u"en"_s);
        // Both status lines come again in the new language, first the connection's and then the
        // model's, although neither status has changed.
        const QStringList out = rig.lines();
        QCOMPARE(out.size(), 2);
        QCOMPARE(field(out[0], "text"), u"Waiting for the phone on the local network"_s);
        QCOMPARE(field(out[1], "source"), u"model"_s);
    }

    void eventsAreOneObjectPerLine() {
        Rig rig(true);
        rig.model.setAutomaticInput(false);
        rig.lines();
        // The quotes and the newline have to be escaped in the JSON; a raw newline would split the
        // event over two lines.
        const Packet packet = transcript(u"a \"quoted\"\nline"_s);
        rig.model.receive(packet, [](DeliveryOutcome) {});
        const QStringList out = rig.lines();
        QCOMPARE(out.size(), 2); // the entry and the model's status
        QCOMPARE(field(out[0], "event"), u"received"_s);
        QCOMPARE(field(out[0], "id"), packet.id.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(field(out[0], "text"), packet.text);
        QCOMPARE(field(out[1], "event"), u"status"_s);
    }

    // Once the received list is full, each new text still gets its line (the oldest leaves
    // the list, the count of texts goes on).
    void textsBeyondTheListsBoundArePrinted() {
        Rig rig(true);
        rig.model.setAutomaticInput(false);
        for (qsizetype i = 0; i < ReceiverModel::receivedLimit; ++i)
            rig.model.receive(transcript(u"old"_s), [](DeliveryOutcome) {});
        // The list is now full and its output read. From here its size no longer grows, so a shell
        // that compared sizes to find new texts would miss the next two.
        rig.lines();
        for (int i = 0; i < 2; ++i)
            rig.model.receive(transcript(u"new %1"_s.arg(i)), [](DeliveryOutcome) {});
        QStringList received;
        for (const QString &line : rig.lines())
            if (field(line, "event") == u"received"_s)
                received.append(field(line, "text"));
        QCOMPARE(received, (QStringList{u"new 0"_s, u"new 1"_s}));
        QCOMPARE(rig.model.received().size(), ReceiverModel::receivedLimit);
    }

    // Nothing is printed while a packet is handled: its receipt goes first. Then one line per
    // text, and the status only when it changed.
    void outputFollowsAtTheEndOfTheTurnWithoutRepeats() {
        Rig rig(true);
        rig.model.setAutomaticInput(false);
        rig.lines();
        for (int i = 0; i < 3; ++i)
            rig.model.receive(transcript(QString::number(i)), [](DeliveryOutcome) {});
        QCOMPARE(rig.written(), QStringList());
        const QStringList out = rig.lines();
        // Three texts and one status. The status follows the first text and is not repeated after
        // the others, since it stays the same.
        QCOMPARE(out.size(), 4);
        QCOMPARE(field(out[0], "text"), u"0"_s);
        QCOMPARE(field(out[1], "event"), u"status"_s);
        QCOMPARE(field(out[2], "text"), u"1"_s);
        QCOMPARE(field(out[3], "text"), u"2"_s);

        // The status is still the one printed before, so a further text adds just its own line.
        rig.model.receive(transcript(u"3"_s), [](DeliveryOutcome) {});
        QCOMPARE(rig.lines().size(), 1);
    }

    // Every turn's output goes out at its end, also while a descriptor is ready turn after
    // turn (a phone that sends without a pause): output must not wait for a quiet moment.
    void outputKeepsUpWithABusyDescriptor() {
        Rig rig(true);
        rig.model.setAutomaticInput(false);
        rig.lines();
        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        QVERIFY(::write(fds[1], "x", 1) == 1); // never read: readable on every turn
        QSocketNotifier busy(fds[0], QSocketNotifier::Read);
        int texts = 0;
        // Each turn finds the descriptor readable and hands the model another text, so the loop
        // never becomes idle during the test.
        connect(&busy, &QSocketNotifier::activated, &busy, [&] {
            rig.model.receive(transcript(QString::number(texts++)), [](DeliveryOutcome) {});
        });
        QStringList received;
        for (int turn = 0; turn < 6; ++turn) {
            // Waiting cannot hang here, because the unread byte keeps the notifier active.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            for (const QString &line : rig.written()) {
                if (field(line, "event") == u"received"_s)
                    received.append(field(line, "text"));
            }
            // Checked after each turn, not once at the end: output that lagged by a single turn
            // would fail at once.
            QCOMPARE(received.size(), texts);
        }
        QCOMPARE(texts, 6);
        QCOMPARE(received.last(), u"5"_s);
        // The notifier outlives this line, so it must stop watching the descriptor before that is
        // closed.
        busy.setEnabled(false);
        ::close(fds[0]);
        ::close(fds[1]);
    }

    // The fifth wrong code takes the code away at once, and the line says what to do.
    void lockedPairingShowsNoCode() {
        Rig rig(false);
        // Starting the link makes the listener that latest returns below.
        rig.model.link().start();
        rig.lines();
        for (int i = 0; i < PeerLink::attemptLimit; ++i) {
            // Ownership passes on with the offer; the plain pointer is kept so that the test can
            // still drive the connection.
            auto *connection = new FakeConnection;
            rig.listeners.latest()->offer(std::unique_ptr<Connection>(connection));
            connection->identity = u"pair"_s;
            // A wrong code shows itself as a failed TLS handshake. The fault is set explicitly to
            // wrongKey, and the identity says that the peer was trying to pair.
            NetworkError error(NetworkError::Domain::tls, 20, u"bad record mac"_s);
            error.setHandshakeFault(NetworkError::HandshakeFault::wrongKey);
            connection->deliverState(Connection::State::waiting, error);
        }
        const QStringList out = rig.lines();
        QVERIFY2(out.contains(u"配对码：无（请刷新配对码）"_s), qPrintable(out.join(u'\n')));
        QVERIFY2(out.contains(u"连接：配对尝试过多，请刷新配对码"_s), qPrintable(out.join(u'\n')));
        QVERIFY(rig.model.link().pairingCode().isEmpty());
    }

    void readableLinesKeepAnEntryTogether() {
        Rig rig(false);
        rig.model.setAutomaticInput(false);
        rig.lines();
        rig.model.receive(transcript(u"first\nsecond"_s), [](DeliveryOutcome) {});
        // The label stands before the first line of the text only. The newline inside the text is
        // kept, and what follows it goes on the next printed line.
        QCOMPARE(rig.lines().first(), u"收到文字：first"_s);
    }

    void readableLinesCarryNoControlCharacters() {
        // A text from the phone cannot drive the terminal: no escape sequence, no carriage
        // return, no line of its own.
        Rig rig(false);
        rig.model.setAutomaticInput(false);
        rig.lines();
        // Escape, carriage return, NUL, DEL and U+009B, which terminals may take as the start of a
        // control sequence, each become U+FFFD. The tab stays. The literal suffix keeps the text
        // beyond the NUL, because it knows the length.
        rig.model.receive(transcript(u"red\x1b[31m\rover\x00\x7f\u009b2J\tnext\n配对码：0000"_s), [](DeliveryOutcome) {});
        const QStringList out = rig.lines();
        QVERIFY(!out.isEmpty());
        QCOMPARE(out[0], u"收到文字：red\ufffd[31m\ufffdover\ufffd\ufffd\ufffd2J\tnext"_s);
        // The second line imitates the shell's own pairing code line. The indent of four spaces
        // marks it as part of the received text.
        QCOMPARE(out[1], u"    配对码：0000"_s);
    }

    void nothingIsDoneAfterQuit() {
        Rig rig(true);
        QSignalSpy finished(&rig.shell, &HeadlessShell::finished);
        // All four lines arrive in one write, so the last two are already there when quit runs.
        // Had they been carried out, automatic input would be on again and "fly" would have
        // printed an error.
        rig.type("auto off\nquit\nauto on\nfly\n");
        QCOMPARE(finished.count(), 1);
        QVERIFY(!rig.model.automaticInput());
        const QStringList out = rig.lines();
        QCOMPARE(out.size(), 1); // the switch, and nothing after quit
        QCOMPARE(field(out[0], "event"), u"automaticInput"_s);
    }

    // Over https, a certificate replaced while serving: the page's event again, with the new
    // fingerprint, which the browser will show from now on.
    void pageFingerprintFollowsItsCertificate() {
        // Declared before the rig because the page's clock refers to it: it must outlive the page,
        // and changing it moves the page's time.
        QDateTime now = QDateTime::currentDateTimeUtc();
        Rig rig(true, false, [&now](ReceiverModel &model) {
            PageLink::Options options;
            options.certificate = PageCertificate::generate(u"desk"_s, now);
            options.clock = [&now] { return now; };
            options.renewCertificate = [](const QDateTime &at) {
                return PageCertificate::generate(u"desk"_s, at);
            };
            auto page = std::make_unique<PageLink>(model.link(), PeerLink::InputHandler{}, options);
            // The host is set once the page is being served; it is the one expected in the printed
            // address below.
            if (page->start())
                page->setHost(u"127.0.0.1"_s, false);
            return page;
        });
        const QString first = rig.page->fingerprint();
        QVERIFY(!first.isEmpty());
        // Moves the page's clock on by a whole validity period, so that the certificate is due for
        // replacement.
        now = now.addDays(PageCertificate::validDays);
        QVERIFY(rig.page->renewCertificate());
        // Other events may be printed in the same turn, so only lines with the quoted word are
        // kept, and there must be exactly one.
        const QStringList out = rig.lines().filter(u"\"page\""_s);
        QCOMPARE(out.size(), 1);
        QCOMPARE(field(out[0], "fingerprint"), rig.page->fingerprint());
        QVERIFY(field(out[0], "fingerprint") != first);
        QVERIFY(field(out[0], "address").startsWith(u"https://127.0.0.1:"_s));
    }

    void commandsArriveOverTheInput() {
        Rig rig(true);
        QSignalSpy finished(&rig.shell, &HeadlessShell::finished);
        // The second command is cut in the middle. The complete first line takes effect at once,
        // while "au" has to be kept until the rest arrives.
        rig.type("auto off\nau");
        QVERIFY(!rig.model.automaticInput());
        rig.type("to on\n");
        QVERIFY(rig.model.automaticInput());
        // An endless line is dropped whole, with one error, and the next line still counts.
        for (int i = 0; i < 5; ++i)
            rig.type(QByteArray(16 * 1024, 'x'));
        // By now 80 KiB have come without a newline, sent in pieces so that the loop could read
        // between the writes; a full pipe would block this thread. The newline ends the dropped
        // line, and quit must then work as usual.
        rig.type("\nquit\n");
        const QStringList out = rig.lines();
        QCOMPARE(out.filter(u"\"error\""_s).size(), 1);
        QCOMPARE(finished.count(), 1);
    }
};

// Provides an application object without a GUI, which is enough for the event loop and needs no
// display. The moc output is included below because the test class is declared in this source
// file.
QTEST_GUILESS_MAIN(TestHeadlessShell)
#include "tst_headless_shell.moc"
