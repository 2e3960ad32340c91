/*
 * Drives the built receiver binary, and for its help text the sender too, as child processes and
 * checks what a user or a phone would notice: events, receipts, exit codes and printed text. Tests
 * with a phone start a Receiver, pair a Phone with it, then send packets on one side and text
 * commands on the other, waiting for JSON events in between. Tests of start and end mostly run a
 * bare QProcess or a bash pipeline, where descriptors and signals can be set exactly. They share
 * one temporary home, so those that keep records name a store of their own.
 */
#include "DirectTransport.h"
#include "ReceiverProcess.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

using namespace e2e;

// Qt Test runs the private slots in the order of declaration and pairs each `_data` slot with the
// test of the same name. A failed QVERIFY or QCOMPARE returns from the slot at once, so anything
// that must still happen after a failure has to come before the check.
class TestHeadlessEndToEnd final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failure here keeps the other tests from running, as every path they use lies under this
    // folder.
    void initTestCase() { QVERIFY(m_home.isValid()); }

    // One phone goes through its whole life with a store: pairing, sending, a receiver restart and
    // being forgotten. The phone, the receiver's identity and the first packet live outside the
    // two blocks, because the second block compares the restarted receiver with them.
    void pairSendForgetAndRestart() {
        const QString store = m_home.path() + u"/store"_s;
        Phone phone;
        QString receiverIdentity;
        // Blanks at both ends, Chinese text and a line break: the exact comparisons further down
        // fail if any step trims or re-encodes the text.
        const Packet first = transcript(u"  你好, world\nline 2 "_s);

        {
            Receiver receiver(m_home.path(), store);
            QString problem;
            const auto ready = receiver.waitUntilReady(&problem);
            QVERIFY2(ready, qPrintable(problem));
            // The identity is taken from the announced service name, then compared with the one in
            // the welcome and, after the restart, with the end of the new service name. All three
            // must agree.
            const auto peer = DirectTransport::readInstanceName(ready->service);
            QVERIFY(peer);
            receiverIdentity = Uuid::text(peer->id);

            PairingWelcome welcome;
            QVERIFY2(receiver.pair(phone, &problem, {.welcome = &welcome}), qPrintable(problem));
            QCOMPARE(Uuid::text(welcome.identity), receiverIdentity);
            QCOMPARE(welcome.token.size(), 44);
            // A "remembered" event may also carry an empty list, as it does after a forget, so the
            // wait asks for exactly one device and not just for the event's name.
            const auto remembered = receiver.waitFor([](const json &e) {
                return e.value("event", "") == "remembered" && e["devices"].size() == 1;
            });
            QVERIFY(remembered);
            QCOMPARE(str((*remembered)["devices"][0]["id"]), Uuid::text(phone.identity));
            QCOMPARE(str((*remembered)["devices"][0]["name"]), u"手机"_s);
            QVERIFY(receiver.waitFor([](const json &e) {
                return isStatus(e, "link", u"已连接 手机 · 局域网直连"_s);
            }));
            // No token ever leaves the receiver but in the welcome.
            for (const json &event : receiver.events())
                QVERIFY(!QString::fromStdString(event.dump()).contains(welcome.token));

            // Without a display the text waits in the received list.
            auto receipt = phone.send(first);
            QVERIFY(receipt);
            QCOMPARE(receipt->kind, Packet::Kind::receipt);
            QCOMPARE(receipt->id, first.id);
            QVERIFY(receipt->success);
            QCOMPARE(receipt->text, u"Mac 已收到文字，请在 Mac 点击复制"_s);
            const auto received = receiver.waitForEvent("received");
            QVERIFY(received);
            QCOMPARE(str((*received)["id"]), Uuid::text(first.id));
            QCOMPARE(str((*received)["text"]), first.text);

            // The same packet with the same id: it still succeeds, so a phone that repeats a send
            // after losing the receipt sees no failure, but the text tells that nothing was done
            // twice.
            receipt = phone.send(first);
            QVERIFY(receipt);
            QCOMPARE(receipt->text, u"此操作已接收，未重复执行"_s);
            QVERIFY(receipt->success);

            // A key, unlike a text, cannot wait in a list: without the means to type it the
            // receipt still comes, with success false and the reason.
            receipt = phone.send(Packet{.kind = Packet::Kind::key, .text = u"enter"_s});
            QVERIFY(receipt);
            QVERIFY(!receipt->success);
            QCOMPARE(receipt->text, u"电脑尚未开启辅助功能"_s); // looked up, unlike the texts above

            // The number is an index into the received list, counted from 0, so this puts the
            // first text into the editor.
            receiver.command("append 0");
            const auto editor = receiver.waitForEvent("editor");
            QVERIFY(editor);
            QCOMPARE(str((*editor)["text"]), first.text);

            // Marks the place in the event list, so that the count below covers only what these
            // commands cause. Index 7 cannot exist, as just three packets have been sent by now.
            const qsizetype before = receiver.mark();
            receiver.command("frobnicate");
            receiver.command("append 7");
            receiver.command("copy");
            QVERIFY(
                receiver.waitFor([](const json &e) { return e.value("event", "") == "error"; }));
            // One wait for each of the three commands; with a single wait the count could be taken
            // before the other errors had arrived.
            QVERIFY(
                receiver.waitFor([](const json &e) { return e.value("event", "") == "error"; }));
            QVERIFY(
                receiver.waitFor([](const json &e) { return e.value("event", "") == "error"; }));
            receiver.command("auto off");
            QVERIFY(receiver.waitForEvent("automaticInput"));
            // Three errors and the switch, nothing else.
            QCOMPARE(receiver.events().size() - before, 4);

            receiver.command("refresh-code");
            const auto newCode = receiver.waitForEvent("pairingCode");
            QVERIFY(newCode);
            // The connected phone stays connected.
            receipt = phone.send(transcript(u"still here"_s));
            QVERIFY(receipt && receipt->success);

            receiver.command("quit");
            // The process must be gone before the next block opens the same store, since a store
            // serves one receiver at a time. The exit status is checked as well as the code, to
            // tell a regular end from a crash.
            QVERIFY(receiver.process().waitForFinished(10000));
            QCOMPARE(receiver.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(receiver.process().exitCode(), 0);
        }

        {
            // Same store: same identity, the token still opens the door, and the ledger starts
            // empty again.
            Receiver receiver(m_home.path(), store);
            const auto listening = receiver.waitForEvent("listening");
            QVERIFY(listening);
            // No port was asked for, so the restarted receiver may listen on another one; the
            // phone needs the port from this event.
            const quint16 port = (*listening)["port"].get<quint16>();
            QVERIFY(str((*listening)["service"]).endsWith(receiverIdentity));

            PairingWelcome welcome;
            // Copied before the phone returns, so that the welcome is compared with the token from
            // the first pairing whatever the return does to the phone's own copy.
            const QString token = *phone.token;
            QVERIFY2(phone.returnWithToken(port, &welcome), qPrintable(phone.client.errorString()));
            QCOMPARE(welcome.token, token);
            // The id was already used before the restart. Getting the first-time text, and not the
            // one for a repeated operation, shows that the ledger of ids is not kept in the store.
            const auto receipt = phone.send(first);
            QVERIFY(receipt);
            QCOMPARE(receipt->text, u"Mac 已收到文字，请在 Mac 点击复制"_s);

            // The id goes out in lower case, so the command has to find the device whatever case
            // Uuid::text writes.
            receiver.command("forget " + Uuid::text(phone.identity).toLower().toUtf8());
            QVERIFY(receiver.waitFor([](const json &e) {
                return e.value("event", "") == "remembered" && e["devices"].empty();
            }));
            // Forgetting acts on the open connection too, not just on the next attempt.
            QVERIFY(phone.client.waitForClosed());

            // A new client with the forgotten identity and its old token: the connection has to
            // fail, which shows that the token died with the record.
            Phone again;
            again.identity = phone.identity;
            again.token = phone.token;
            QVERIFY(!again.client.connectTo(port, Uuid::text(again.identity), *again.token));

            // SIGTERM ends it cleanly too.
            ::kill(pid_t(receiver.process().processId()), SIGTERM);
            QVERIFY(receiver.process().waitForFinished(10000));
            QCOMPARE(receiver.process().exitCode(), 0);
        }
    }

    // A fresh machine without an Avahi daemon: the receiver listens, says that it is not
    // announced, and gives the address and port to enter by hand; a phone pairs that way.
    void listensWithoutAnAvahiDaemon() {
        // Points the system bus, through which Avahi is reached, at a socket that no test creates.
        // The result is the same on machines where the daemon does run.
        QProcessEnvironment noDaemon;
        noDaemon.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s,
                        u"unix:path="_s + m_home.path() + u"/no-system-bus"_s);
        Receiver receiver(m_home.path(), m_home.path() + u"/store-no-avahi"_s, false, {}, true,
                          noDaemon);
        QString problem;
        const auto ready = receiver.waitUntilReady(&problem);
        QVERIFY2(ready, qPrintable(problem));
        const quint16 port = ready->port;
        // Only the start and the end of the text are compared, because the addresses between them
        // depend on the machine. With port 40123 the text has to end in "端口 40123".
        QVERIFY(receiver.waitFor([port](const json &e) {
            return e.value("event", "") == "status" &&
                   str(e["text"]).startsWith(u"未在局域网中公布本机（Avahi 守护进程未运行）"_s) &&
                   str(e["text"]).endsWith(u"端口 "_s + QString::number(port));
        }));
        const auto advertising = receiver.waitForEvent("advertising");
        QVERIFY(advertising);
        QCOMPARE((*advertising)["announced"].get<bool>(), false);
        QCOMPARE(str((*advertising)["reason"]), u"Avahi 守护进程未运行"_s);
        QCOMPARE((*advertising)["port"].get<quint16>(), port);
        // Just the type is checked: a machine without a network may have no address to list.
        QVERIFY((*advertising)["addresses"].is_array());
        Phone phone;
        QVERIFY2(receiver.pair(phone, &problem), qPrintable(problem));
    }

    // The first receiver runs without --exit-on-eof and must outlive its closed input by a second;
    // the second one has the option and must end with status 0. The first is still running then,
    // hence the separate store.
    void endOfInputEndsOnlyWhenAsked() {
        const QString store = m_home.path() + u"/store-eof"_s;
        Receiver receiver(m_home.path(), store);
        QVERIFY(receiver.waitForEvent("listening"));
        receiver.process().closeWriteChannel();
        QVERIFY(!receiver.process().waitForFinished(1000));

        QProcess once;
        // The lines are read in Chinese.
        QProcessEnvironment env = receiverEnvironment(m_home.path());
        once.setProcessEnvironment(env);
        once.start(QStringLiteral(QUILLCAST_BINARY),
                   {u"--headless"_s, u"--no-advertise"_s, u"--exit-on-eof"_s, u"--keystore"_s,
                    u"file:"_s + store + u"-once"_s}); // one receiver per store
        once.closeWriteChannel();
        QVERIFY(once.waitForFinished(10000));
        QCOMPARE(once.exitCode(), 0);
        // The readable form names the code.
        QVERIFY(QString::fromUtf8(once.readAllStandardOutput()).contains(u"配对码："_s));
    }

    void fixedPortAndInterrupt() {
        quint16 port = 0;
        {
            // Listening without a port number lets the system pick a free one. The block ends
            // before the receiver starts, which closes the probe and frees the port for it.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::Any));
            port = probe.serverPort();
        }
        QProcess process;
        QProcessEnvironment env = receiverEnvironment(m_home.path());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUILLCAST_BINARY),
                      {u"--headless"_s, u"--events"_s, u"jsonl"_s, u"--no-advertise"_s, u"--port"_s,
                       QString::number(port), u"--keystore"_s,
                       u"file:"_s + m_home.path() + u"/store-port"_s});
        QByteArray out;
        QDeadlineTimer deadline(10000);
        // Output arrives in pieces, so it is gathered until the event's name shows up. Waiting in
        // steps of 100 ms lets the loop also notice a receiver that has already exited, instead of
        // sitting out the ten seconds.
        while (!out.contains("\"listening\"") && !deadline.hasExpired() &&
               process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
        }
        // Matched as raw bytes, such as "port":40123, without parsing; this counts on the events
        // being written with no blank after the colon.
        const QByteArray expected = "\"port\":" + QByteArray::number(port);
        QVERIFY2(out.contains(expected), out.constData());
        // Ctrl-C ends it the regular way.
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    // A phone may reconnect the moment it lost its connection: with a fixed port, none of a
    // thousand such reconnects finds the port closed, and the receiver says it listens once.
    void immediateReconnectsWithAFixedPort() {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::Any));
            port = probe.serverPort();
        }
        Receiver receiver(m_home.path(), m_home.path() + u"/store-reconnect"_s, false,
                          {u"--port"_s, QString::number(port)});
        Phone phone;
        QString problem;
        PairingWelcome welcome;
        QVERIFY2(receiver.pair(phone, &problem, {.welcome = &welcome}), qPrintable(problem));
        QCOMPARE(receiver.port(), port);
        // Ends the connection that paired, so that each of the thousand returns starts with the
        // phone disconnected.
        phone.client.close();

        int refused = 0;
        QString firstError;
        for (int i = 0; i < 1000; ++i) {
            Phone again;
            again.identity = phone.identity;
            again.token = phone.token;
            if (!again.returnWithToken(port, &welcome)) {
                // Counts every refusal but keeps the message of the first only; later ones may be
                // mere consequences of it.
                if (refused++ == 0)
                    firstError = again.client.errorString();
            }
            // Gone at once, as a phone whose network dropped: a reset, no orderly close.
            if (i % 2)
                again.client.resetConnection();
            else
                again.client.close();
        }
        QVERIFY2(refused == 0, qPrintable(u"%1 refused, first: %2"_s.arg(refused).arg(firstError)));
        QTest::qWait(200); // the last events
        // Counts over all events since the start, so a listener that closed and reopened during
        // the loop would show as a second "listening".
        const auto count = [&](const char *name) {
            return std::count_if(receiver.events().cbegin(), receiver.events().cend(),
                                 [name](const json &e) { return e.value("event", "") == name; });
        };
        QCOMPARE(count("listening"), 1);
        // Before and after the pairing; a returning phone changes nothing.
        QCOMPARE(count("remembered"), 2);
    }

    // The terminal went away (SIGHUP), or the reader of our output did (`| head -3`): an
    // orderly end with status 0, not a death by signal.
    void hangUpAndALostReaderEndIt_data() {
        QTest::addColumn<bool>("hangUp");
        QTest::newRow("SIGHUP") << true;
        QTest::newRow("standard output closed") << false;
    }

    // SIGHUP goes straight to a Receiver, while the lost reader needs a real pipe and so a shell.
    void hangUpAndALostReaderEndIt() {
        QFETCH(bool, hangUp);
        if (hangUp) {
            Receiver receiver(m_home.path(), m_home.path() + u"/store-hup"_s);
            QVERIFY(receiver.waitForEvent("listening"));
            ::kill(pid_t(receiver.process().processId()), SIGHUP);
            QVERIFY(receiver.process().waitForFinished(10000));
            QCOMPARE(receiver.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(receiver.process().exitCode(), 0);
            return;
        }
        // A reader that takes one line and leaves; the next line (a new code) finds the pipe
        // closed. A death by SIGPIPE would show as 141.
        QProcess shell;
        QProcessEnvironment env = receiverEnvironment(m_home.path());
        // The paths reach the script as variables and not as part of its text, so blanks or quotes
        // in them cannot change the command.
        env.insert(u"QC_BINARY"_s, QStringLiteral(QUILLCAST_BINARY));
        env.insert(u"QC_STORE"_s, u"file:"_s + m_home.path() + u"/store-pipe"_s);
        shell.setProcessEnvironment(env);
        // PIPESTATUS[1] is the receiver, the middle of three commands. bash waits for the whole
        // pipeline, so the feeding subshell has to end too: once the receiver is gone, its next
        // echo hits a broken pipe and it never gets to `sleep 30`. A receiver that survives both
        // new codes leaves that sleep running past the 20 seconds allowed below, and the test
        // fails.
        shell.start(u"bash"_s,
                    {u"-c"_s, u"(sleep 1; echo refresh-code; sleep 1; echo refresh-code; sleep 30) | "
                              u"\"$QC_BINARY\" --headless --no-advertise --keystore \"$QC_STORE\" "
                              u"| head -n 1 >/dev/null; echo \"status=${PIPESTATUS[1]}\""_s});
        QVERIFY(shell.waitForFinished(20000));
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()).trimmed(), u"status=0"_s);
    }

    // `quillcast --headless | head -3` while nothing happens: the receiver has nothing to write
    // and learns from the pipe that its reader left; it ends within a second, letting go of
    // its port and store.
    void readerLeavingAnIdleReceiverEndsIt() {
        // `sleep 30` holds standard input open and silent, so --exit-on-eof cannot be what ends
        // the receiver in time; it only stops one that missed its reader's leaving from running
        // on. The subshell after the pipe keeps the reading end open until it exits, and prints
        // the time just before that. It prints to standard error, because standard output carries
        // the status line.
        QProcess shell;
        QProcessEnvironment env = receiverEnvironment(m_home.path());
        env.insert(u"QC_BINARY"_s, QStringLiteral(QUILLCAST_BINARY));
        env.insert(u"QC_STORE"_s, u"file:"_s + m_home.path() + u"/store-idle"_s);
        shell.setProcessEnvironment(env);
        // The reader takes the first lines, waits until the receiver has long been idle, and
        // leaves; the end is timed from then.
        shell.start(u"bash"_s,
                    {u"-c"_s, u"\"$QC_BINARY\" --headless --no-advertise --exit-on-eof --keystore \"$QC_STORE\" "
                              u"< <(sleep 30) | (head -c 1 >/dev/null; sleep 1.5; "
                              u"date +%s%N >&2); echo \"status=${PIPESTATUS[0]} $(date +%s%N)\""_s});
        QVERIFY(shell.waitForFinished(20000));
        // Two words are expected, "status=0" and the time at which the pipeline was over, in
        // nanoseconds.
        const QStringList out = QString::fromUtf8(shell.readAllStandardOutput()).trimmed().split(u' ');
        // The last line is the reader's time stamp; other messages may stand before it on standard
        // error.
        const qint64 left = QString::fromUtf8(shell.readAllStandardError()).trimmed()
                                .split(u'\n').last().toLongLong();
        QCOMPARE(out.size(), 2);
        QCOMPARE(out[0], u"status=0"_s);
        // Nanoseconds to milliseconds: a difference of 400,000,000 gives 400, which passes. The
        // figure includes the shell's own work after the receiver's end.
        const qint64 endedMs = (out[1].toLongLong() - left) / 1000000;
        QVERIFY2(endedMs < 1000, qPrintable(u"ended %1 ms after its reader left"_s.arg(endedMs)));
    }

    void closedStandardInputIsAnEndedOne() {
        // Started with standard input closed (as some launchers do): no descriptor of its own is
        // taken for commands, and with --exit-on-eof it ends at once.
        QProcess once;
        // The lines are read in Chinese.
        QProcessEnvironment env = receiverEnvironment(m_home.path());
        once.setProcessEnvironment(env);
        // `<&-` closes descriptor 0. The next file or socket opened would get that number, being
        // the lowest free one, and could be mistaken for the command input. The binary is passed
        // as $0 and its options as "$@"; `exec` replaces the shell, so the exit code is the
        // receiver's own.
        once.start(u"/bin/sh"_s,
                   {u"-c"_s, u"exec \"$0\" \"$@\" <&-"_s, QStringLiteral(QUILLCAST_BINARY),
                    u"--headless"_s, u"--no-advertise"_s, u"--exit-on-eof"_s, u"--keystore"_s,
                    u"file:"_s + m_home.path() + u"/store-closed"_s});
        const bool ended = once.waitForFinished(5000);
        // The kill comes before the check, which would leave the function with the process still
        // running.
        if (!ended)
            once.kill();
        QVERIFY(ended);
        QCOMPARE(once.exitCode(), 0);
        QVERIFY(QString::fromUtf8(once.readAllStandardOutput()).contains(u"配对码："_s));
    }

    void displayThatDoesNotAnswerMeansNoDesktop() {
        // A stale DISPLAY (a closed session, a lost forwarding) runs the receiver as without one.
        if (QFile::exists(u"/tmp/.X11-unix/X4242"_s))
            QSKIP("display :4242 exists here");
        QProcess once;
        // The lines are read in Chinese.
        QProcessEnvironment env = receiverEnvironment(m_home.path());
        // The skip above looked for the socket that an X server for display 4242 would have, so
        // here nothing answers.
        env.insert(u"DISPLAY"_s, u":4242"_s);
        once.setProcessEnvironment(env);
        once.start(QStringLiteral(QUILLCAST_BINARY),
                   {u"--headless"_s, u"--no-advertise"_s, u"--exit-on-eof"_s, u"--keystore"_s,
                    u"file:"_s + m_home.path() + u"/store-display"_s});
        once.closeWriteChannel();
        QVERIFY(once.waitForFinished(10000));
        // Giving up on the display by aborting would show here as a crash, before the exit code is
        // looked at.
        QCOMPARE(once.exitStatus(), QProcess::NormalExit);
        QCOMPARE(once.exitCode(), 0);
        QVERIFY(QString::fromUtf8(once.readAllStandardOutput()).contains(u"配对码："_s));
    }

    // Each row is added after --headless by the test of this name further down.
    void badOptionsAreRefused_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("keystore") << QStringList{u"--keystore"_s, u"vault"_s};
        // Above the highest port, 65535. Cut to 16 bits it would become 4464 and pass for a valid
        // one.
        QTest::newRow("port") << QStringList{u"--port"_s, u"70000"_s};
        QTest::newRow("events") << QStringList{u"--events"_s, u"xml"_s};
        // A missing value does not take the next option for it.
        QTest::newRow("events without a value")
            << QStringList{u"--events"_s, u"--no-advertise"_s};
        QTest::newRow("unknown option") << QStringList{u"--bogus"_s};
        QTest::newRow("stray argument") << QStringList{u"jsonl"_s};
        // --web-tls asks for a page that --no-web turns off.
        QTest::newRow("web-tls without the page") << QStringList{u"--web-tls"_s, u"--no-web"_s};
    }

    void versionAndHelp() {
        QProcess process;
        QProcessEnvironment env = receiverEnvironment(m_home.path());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUILLCAST_BINARY), {u"--version"_s});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        const QString version = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        // Accepts "quillcast 1.2.3" and "quillcast 1.2.3 (build 45)", but neither "quillcast 1.2"
        // nor further text, as the pattern is anchored at both ends.
        QVERIFY2(QRegularExpression(u"^quillcast \\d+\\.\\d+\\.\\d+( \\(build \\d+\\))?$"_s)
                     .match(version)
                     .hasMatch(),
                 qPrintable(version));

        // The same QProcess can start again because its first run has finished; it keeps the
        // environment set above.
        process.start(QStringLiteral(QUILLCAST_BINARY), {u"--help"_s});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        const QString help = QString::fromUtf8(process.readAllStandardOutput());
        QVERIFY2(help.startsWith(u"用法：quillcast [OPTIONS]\n"_s), qPrintable(help));
        // All in the interface language: none of Qt's own English lines.
        QVERIFY2(!help.contains(u"Displays"_s) && !help.contains(u"Usage:"_s), qPrintable(help));
        QVERIFY(help.contains(u"--keystore"_s));
    }

    // The tools' own words follow the POSIX locale when no language is named or chosen.
    void helpFollowsThePosixLocale_data() {
        // Each row names a program, the locale variables it gets and a phrase its help must
        // contain. The phrase also decides whether the test looks for leftover English.
        QTest::addColumn<QString>("binary");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("phrase");

        const QString receiver = QStringLiteral(QUILLCAST_BINARY);
        const QString sender = QStringLiteral(QUILLCAST_SEND_BINARY);
        QTest::newRow("receiver, LC_ALL=C")
            << receiver << QStringList{u"LC_ALL=C"_s} << u"Usage: quillcast"_s;
        QTest::newRow("receiver, LANG=C") << receiver << QStringList{u"LANG=C"_s} << u"Usage:"_s;
        QTest::newRow("receiver, nothing set") << receiver << QStringList() << u"Usage:"_s;
        QTest::newRow("receiver, LANG=zh_CN")
            << receiver << QStringList{u"LANG=zh_CN.UTF-8"_s} << u"用法："_s;
        // LANGUAGE wins even over LC_ALL=C, a case in which GNU gettext would ignore it.
        QTest::newRow("receiver, LC_ALL=C and LANGUAGE=zh_CN")
            << receiver << QStringList{u"LC_ALL=C"_s, u"LANGUAGE=zh_CN"_s} << u"用法："_s;
        // The sender's phrases run on into the second line, so the description has to be
        // translated along with the usage line.
        QTest::newRow("sender, LC_ALL=C")
            << sender << QStringList{u"LC_ALL=C"_s}
            << u"Usage: quillcast-send [OPTIONS] COMMAND\nSends text and keys"_s;
        QTest::newRow("sender, LANG=zh_CN")
            << sender << QStringList{u"LANG=zh_CN.UTF-8"_s}
            << u"用法：quillcast-send [OPTIONS] COMMAND\n从终端向"_s;
    }
    void helpFollowsThePosixLocale() {
        QFETCH(QString, binary);
        QFETCH(QStringList, environment);
        QFETCH(QString, phrase);
        // Built from nothing and not from the system's environment, so that no locale variable of
        // the machine running the tests slips in. The separate configuration folder keeps out a
        // language chosen elsewhere under this home.
        QProcessEnvironment env;
        env.insert(u"PATH"_s, qEnvironmentVariable("PATH"));
        env.insert(u"HOME"_s, m_home.path());
        env.insert(u"XDG_CONFIG_HOME"_s, m_home.path() + u"/config-locale"_s);
        // Splits at the first "=": "LANG=zh_CN.UTF-8" becomes LANG and zh_CN.UTF-8, and a further
        // "=" would stay in the value.
        for (const QString &variable : environment)
            env.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(binary, {u"--help"_s});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        const QString help = QString::fromUtf8(process.readAllStandardOutput());
        QVERIFY2(help.contains(phrase), qPrintable(help));
        // Chinese throughout: none of Qt's own English headings.
        if (!phrase.startsWith(u"Usage"_s))
            for (const QString &english : {u"Usage:"_s, u"Options:"_s, u"Arguments:"_s})
                QVERIFY2(!help.contains(english), qPrintable(help));
    }

    void badOptionsAreRefused() {
        QFETCH(QStringList, arguments);
        QProcess process;
        QProcessEnvironment env = receiverEnvironment(m_home.path());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUILLCAST_BINARY), QStringList{u"--headless"_s} + arguments);
        process.closeWriteChannel();
        // Closed input alone does not end a receiver, so one that accepted the bad options would
        // go on running and fail here.
        QVERIFY(process.waitForFinished(10000));
        // 2 stands for a wrong command line, apart from the 1 with which a start ends when its
        // store cannot be used.
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(!process.readAllStandardError().isEmpty());
    }

private:
    // Removed with everything in it when the test object goes.
    QTemporaryDir m_home;
};

// The guiless main creates a QCoreApplication, so the tests themselves need no display.
QTEST_GUILESS_MAIN(TestHeadlessEndToEnd)
#include "tst_headless_e2e.moc"
