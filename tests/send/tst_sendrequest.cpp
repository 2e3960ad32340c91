// The command line of quillcast-send, read into a request before anything is opened.
#include "FakeDefaults.h"
#include "L10n.h"
#include "SendRequest.h"
#include "Uuid.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Data columns carry their values as QVariant, which needs the type to be known as a metatype.
Q_DECLARE_METATYPE(std::optional<SendRequest::Address>)

class TestSendRequest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        L10n::setDefaults(&m_defaults);
        // English is the language for every test here, so messages can be compared literally;
        // keyNames() changes it for a while and puts it back.
        m_defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
    }
    void cleanupTestCase() { L10n::setDefaults(nullptr); }

    void addresses_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<SendRequest::Address>>("expected");
        using A = SendRequest::Address;
        QTest::newRow("IPv4") << u"127.0.0.1:40211"_s << std::optional(A{u"127.0.0.1"_s, 40211});
        QTest::newRow("host name") << u"desk.local:1"_s << std::optional(A{u"desk.local"_s, 1});
        // The brackets keep the address's colons apart from the one before the port, and are not
        // part of the host. 65535 is the highest port.
        QTest::newRow("IPv6 in brackets") << u"[::1]:65535"_s << std::optional(A{u"::1"_s, 65535});
        QTest::newRow("link-local with its interface")
            << u"[fe80::1%qv0]:4000"_s << std::optional(A{u"fe80::1%qv0"_s, 4000});
        // An empty optional means "not an address". In --to that is no error yet, since the word
        // may still be a receiver's name.
        QTest::newRow("no port") << u"desk"_s << std::optional<A>();
        QTest::newRow("port 0") << u"desk:0"_s << std::optional<A>();
        QTest::newRow("port too large") << u"desk:65536"_s << std::optional<A>();
        // Refused because it is ambiguous: ::1:4000 is also a complete IPv6 address by itself.
        QTest::newRow("IPv6 without brackets") << u"::1:4000"_s << std::optional<A>();
        QTest::newRow("no host") << u":4000"_s << std::optional<A>();
        QTest::newRow("space in the host") << u"my desk:4000"_s << std::optional<A>();
    }
    void addresses() {
        QFETCH(QString, text);
        QFETCH(std::optional<SendRequest::Address>, expected);
        QCOMPARE(parseAddress(text), expected);
    }

    // --to says which receiver, where, or both; never two of a kind.
    void receivers() {
        const QString id = u"5b0e3c9a-2f4d-4c1e-9a51-3d2b7e8f6a10"_s;
        auto request = parse({u"key"_s, u"enter"_s, u"--to"_s, id, u"--to"_s, u"[::1]:9"_s});
        QVERIFY(request);
        // Ids are read in any case but written in capitals.
        QCOMPARE(Uuid::text(*request->receiverId), id.toUpper());
        QCOMPARE(request->address->host, u"::1"_s);
        QVERIFY(!request->receiverName);

        request = parse({u"key"_s, u"enter"_s, u"--to"_s, u"Desk 2"_s});
        QVERIFY(request);
        QCOMPARE(*request->receiverName, u"Desk 2"_s);
        QVERIFY(!request->receiverId && !request->address);

        // A name and an id both say which receiver, so together they are two of a kind.
        QVERIFY(!parse({u"key"_s, u"up"_s, u"--to"_s, u"desk"_s, u"--to"_s, id}));
        // Even the same id given twice is refused.
        QVERIFY(!parse({u"key"_s, u"up"_s, u"--to"_s, id, u"--to"_s, id}));
        QVERIFY(!parse({u"key"_s, u"up"_s, u"--to"_s, u""_s}));
    }

    void textsAndKeys() {
        auto request = parse({u"text"_s, u"hello"_s, u" world"_s});
        QVERIFY(request);
        // Arguments are joined by one space and not trimmed: that space and the one leading "
        // world" make two.
        QCOMPARE(request->texts, QStringList{u"hello  world"_s});
        QVERIFY(!request->readStandardInput);

        request = parse({u"text"_s, u"--lines"_s, u"one\r\n\ntwo "_s});
        QVERIFY(request);
        // A line loses its \r\n ending and the empty line is dropped, but the space after "two" is
        // part of the text.
        QCOMPARE(request->texts, (QStringList{u"one"_s, u"two "_s}));

        request = parse({u"text"_s, u"--retries"_s, u"0"_s, u"--timeout"_s, u"0.25"_s});
        QVERIFY(request);
        QVERIFY(request->readStandardInput);
        QCOMPARE(request->retries, 0);
        // Seconds on the command line, milliseconds in the request: 0.25 becomes 250.
        QCOMPARE(request->timeoutMs, 250);

        request = parse({u"key"_s, u"up"_s, u"up"_s, u"delete"_s});
        QVERIFY(request);
        // Repeated keys stay, in the order given, since each is one press.
        QCOMPARE(request->keys, (QStringList{u"up"_s, u"up"_s, u"delete"_s}));

        request = parse({u"pair"_s, u"--code"_s, u"0007"_s});
        QVERIFY(request);
        // The code stays a string; as a number, 0007 would lose its zeros.
        QCOMPARE(request->code, u"0007"_s);
        QVERIFY(!parse({u"text"_s, u"--code"_s, u"0007"_s, u"x"_s}));
        QVERIFY(!parse({u"list"_s, u"extra"_s}));
    }

    // A text is refused by the same rules the receiver applies, before anything is sent.
    void textLimits() {
        QVERIFY(std::holds_alternative<QStringList>(splitTexts(QString(64000, u'a'), false)));
        QVERIFY(std::holds_alternative<UsageError>(splitTexts(QString(64001, u'a'), false)));
        // Three bytes each in UTF-8.
        QVERIFY(std::holds_alternative<UsageError>(splitTexts(QString(21334, u'字'), false)));
        // Within the text limit, but too long for one packet once escaped.
        QVERIFY(std::holds_alternative<UsageError>(splitTexts(QString(20000, u'\x01'), false)));
        // U+3000, the wide space of Chinese text, counts as blank too.
        QVERIFY(std::holds_alternative<UsageError>(splitTexts(u"\u3000\t\n"_s, false)));
        // Dropping blank lines leaves nothing here, which is an error and not an empty list.
        QVERIFY(std::holds_alternative<UsageError>(splitTexts(u"\n \n"_s, true)));
        const auto kept = splitTexts(u" both ends \n"_s, false);
        // A text that is not split keeps its outer spaces and its final newline.
        QCOMPARE(std::get<QStringList>(kept), QStringList{u" both ends \n"_s});
    }

    // Keys by the names on a PC keyboard: backspace is the phone's delete (and delete is still
    // taken); an unknown name is told with the list in the reader's language.
    void keyNames_data() {
        // An empty error column means the row expects the keys; otherwise it expects the exact
        // message and the keys go unused.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("error");
        QTest::newRow("backspace") << u"en"_s << QStringList{u"backspace"_s, u"enter"_s}
                                   << QStringList{u"delete"_s, u"enter"_s} << QString();
        QTest::newRow("delete, as the phone names it")
            << u"en"_s << QStringList{u"delete"_s} << QStringList{u"delete"_s} << QString();
        QTest::newRow("unknown, in English")
            << u"en"_s << QStringList{u"tab"_s} << QStringList()
            << u"Unknown key: tab (known keys: enter, backspace, up, down, left, right)"_s;
        // The capital letter makes the name unknown, and the message repeats it as typed.
        QTest::newRow("unknown, in Chinese")
            << u"zh-Hans"_s << QStringList{u"Backspace"_s} << QStringList()
            << u"未知的按键：Backspace（可用：enter、backspace、up、down、left、right）"_s;
        QTest::newRow("none, in English")
            << u"en"_s << QStringList() << QStringList()
            << u"Name the keys to press: enter, backspace, up, down, left, right"_s;
    }
    void keyNames() {
        QFETCH(QString, language);
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, keys);
        QFETCH(QString, error);
        m_defaults.values.insert(u"interfaceLanguage"_s, language);
        // A failing QVERIFY returns from the function at once; the guard restores English even
        // then, so later tests are not affected.
        const auto english = qScopeGuard([&] { m_defaults.values.insert(u"interfaceLanguage"_s, u"en"_s); });
        const ParsedCommandLine parsed =
            parseCommandLine(QStringList{u"quillcast-send"_s, u"key"_s} + arguments);
        if (error.isEmpty()) {
            const auto *request = std::get_if<SendRequest>(&parsed);
            QVERIFY(request);
            QCOMPARE(request->keys, keys);
        } else {
            const auto *usage = std::get_if<UsageError>(&parsed);
            QVERIFY(usage);
            QCOMPARE(usage->text, error);
        }
    }

    void helpNamesTheKeys() {
        const ParsedCommandLine parsed = parseCommandLine({u"quillcast-send"_s, u"--help"_s});
        const auto *help = std::get_if<ShowHelp>(&parsed);
        QVERIFY(help);
        QVERIFY2(help->text.contains(u"\nKeys: enter, backspace, up, down, left, right\n"_s),
                 qPrintable(help->text));
    }

private:
    // Adds the program name that parseCommandLine() expects in first place; the list is taken by
    // value so that it can be changed.
    std::optional<SendRequest> parse(QStringList arguments) {
        arguments.prepend(u"quillcast-send"_s);
        const ParsedCommandLine parsed = parseCommandLine(arguments);
        if (const auto *request = std::get_if<SendRequest>(&parsed))
            return *request;
        // Any result other than a request ends up here, so a failed parse() shows that there is no
        // request but not why.
        return std::nullopt;
    }

    FakeDefaults m_defaults;
};

QTEST_GUILESS_MAIN(TestSendRequest)
#include "tst_sendrequest.moc"
