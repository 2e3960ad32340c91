#include "OpensslTools.h"
#include "ReceiverProcess.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using e2e::json;
using e2e::str;

namespace {

// Bounds for the commands of a test whose receiver is started twice over.
constexpr int commandMs = 20'000;

// The certificate that the receiver's page shows to openssl s_client, as `openssl x509` prints
// its fingerprint; empty with why in *problem.
QString servedFingerprint(quint16 port, QString *problem) {
    const QByteArray request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                               "\r\n\r\n";
    const SClientSeen seen = sClient(port, request, problem, {}, commandMs);
    if (!problem->isEmpty())
        return {};
    if (seen.certificate.isNull()) {
        *problem =
            u"s_client showed no certificate: "_s + QString::fromUtf8(seen.output.right(600));
        return {};
    }
    if (!seen.output.contains("HTTP/1.1 200")) {
        *problem = u"no page over TLS: "_s + QString::fromUtf8(seen.output.right(600));
        return {};
    }
    return seen.fingerprint;
}

// secret-tool's lookup, search or clear of one item of the pairing records' service.
QByteArray secretTool(const QString &action, const QString &account, QString *problem) {
    return runAside(u"secret-tool"_s,
                    {action, u"service"_s, u"com.lanternpost.pairing.v1"_s, u"account"_s, account},
                    {}, {}, problem, commandMs);
}

// Every file under folder that holds a private key.
QStringList filesWithAKey(const QString &folder) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains("PRIVATE KEY"))
            found.append(file.fileName());
    }
    return found;
}

} // namespace

// The built receiver with --web-tls: the page over https with a certificate of its own, kept in
// the store of the pairing records (the owner-only file store, or the Secret Service, where no
// file holds its key), the same across restarts, and its fingerprint printed as openssl sees it.
class PageTlsEndToEndTest final : public QObject {
    Q_OBJECT

    struct Shown {
        QString address;
        QString fingerprint;
        quint16 port = 0;
    };

    // Starts, reads the page event, compares the fingerprint with the served one, stops.
    static Shown startAndCompare(const QString &home, const QStringList &extra,
                                 const QProcessEnvironment &environment = {}) {
        Shown shown;
        e2e::Receiver receiver(home, home + u"/store"_s, false, extra, false, environment);
        const std::optional<json> page = receiver.waitForEvent("page", 20'000);
        if (!page) {
            qWarning("no page event; stderr: %s",
                     receiver.process().readAllStandardError().constData());
            return shown;
        }
        shown.address = str((*page)["address"]);
        shown.fingerprint = page->contains("fingerprint") ? str((*page)["fingerprint"]) : QString();
        shown.port = quint16(QUrl(shown.address).port());
        QString problem;
        const QString served = servedFingerprint(shown.port, &problem);
        if (!problem.isEmpty() || served != shown.fingerprint) {
            qWarning("served %s, shown %s: %s", qPrintable(served), qPrintable(shown.fingerprint),
                     qPrintable(problem));
            shown.fingerprint.clear();
        }
        return shown;
    }

private Q_SLOTS:
    void keptAcrossRestarts_data() {
        QTest::addColumn<QString>("store");
        QTest::newRow("file store") << u"file"_s;
        QTest::newRow("Secret Service") << u"secret-service"_s;
    }
    void keptAcrossRestarts() {
        QFETCH(QString, store);
        const bool service = store == u"secret-service"_s;
        if (service && qEnvironmentVariableIsEmpty("QC_TEST_KEYRING_PID"))
            QSKIP("needs a Secret Service (scripts/with-secret-service)");
        QTemporaryDir home;
        QStringList extra{u"--web-tls"_s};
        if (service)
            extra << u"--keystore"_s << u"secret-service"_s;

        const Shown first = startAndCompare(home.path(), extra);
        QVERIFY2(first.address.startsWith(u"https://"_s), qPrintable(first.address));
        QVERIFY2(!first.fingerprint.isEmpty(), "the fingerprint shown is the one served");
        QVERIFY(QRegularExpression(u"^[0-9A-F]{2}(:[0-9A-F]{2}){31}$"_s)
                    .match(first.fingerprint)
                    .hasMatch());

        const Shown again = startAndCompare(home.path(), extra);
        QCOMPARE(again.port, first.port);
        QCOMPARE(again.fingerprint, first.fingerprint);

        const QStringList keyFiles = filesWithAKey(home.path());
        if (service) {
            QVERIFY2(keyFiles.isEmpty(), qPrintable(keyFiles.join(u", "_s)));
            QString problem;
            const QByteArray item = secretTool(u"lookup"_s, u"page-certificate"_s, &problem);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            QVERIFY(item.contains("PRIVATE KEY"));
            // Told apart from the pairing records in the keyring's window.
            const QByteArray found = secretTool(u"search"_s, u"page-certificate"_s, &problem);
            QByteArray label;
            for (const QByteArray &line : found.split('\n'))
                if (line.startsWith("label = "))
                    label = line;
            QCOMPARE(label, "label = Quillcast phone page certificate"_ba);
        } else {
            // Only the store's own file, readable by its owner alone.
            QCOMPARE(keyFiles.size(), 1);
            QVERIFY2(keyFiles.first().startsWith(home.path() + u"/store/"_s),
                     qPrintable(keyFiles.first()));
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(keyFiles.first()).constData(), &info), 0);
            QCOMPARE(info.st_mode & 0777, mode_t(0600));
        }

        // Without --web-tls the same receiver serves plain http again, and says no fingerprint.
        e2e::Receiver plain(home.path(), home.path() + u"/store"_s, false,
                            service ? QStringList{u"--keystore"_s, u"secret-service"_s}
                                    : QStringList{});
        const std::optional<json> page = plain.waitForEvent("page", 20'000);
        QVERIFY(page);
        QVERIFY(str((*page)["address"]).startsWith(u"http://"_s));
        QVERIFY(!page->contains("fingerprint"));
    }

    // The readable output prints the fingerprint under the page's address.
    void readableOutput() {
        QTemporaryDir home;
        QProcess process;
        process.setProcessEnvironment(e2e::receiverEnvironment(home.path(), u"en"_s));
        process.start(QStringLiteral(QUILLCAST_BINARY),
                      {u"--headless"_s, u"--no-advertise"_s, u"--exit-on-eof"_s, u"--web-tls"_s,
                       u"--keystore"_s, u"file:"_s + home.path() + u"/store"_s});
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(20'000));
        QCOMPARE(process.exitCode(), 0);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QRegularExpression lines(
            u"Phone page: https://\\S+ \\(code for the page: \\d{4}\\)\n"
            "Certificate fingerprint \\(SHA-256\\): [0-9A-F]{2}(:[0-9A-F]{2}){31}\n"_s);
        QVERIFY2(lines.match(out).hasMatch(), qPrintable(out));
    }

    // Started first where no Secret Service answers, auto keeps records and certificate in the
    // file; once one answers, the certificate moves with the records: the same fingerprint, and
    // no file left with its key.
    void followsTheRecordsIntoTheSecretService() {
        const QString emptyBus = qEnvironmentVariable("QC_TEST_EMPTY_BUS_ADDRESS");
        if (emptyBus.isEmpty() || qEnvironmentVariableIsEmpty("QC_TEST_KEYRING_PID"))
            QSKIP("needs a Secret Service (scripts/with-secret-service)");
        QString problem;
        for (const QString &account : {u"receiver"_s, u"page-certificate"_s}) {
            secretTool(u"clear"_s, account, &problem);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }
        QTemporaryDir home;
        const QStringList extra{u"--web-tls"_s, u"--keystore"_s, u"auto"_s};
        QProcessEnvironment noService;
        noService.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, emptyBus);

        const Shown inFile = startAndCompare(home.path(), extra, noService);
        QVERIFY2(!inFile.fingerprint.isEmpty(), "the fingerprint shown is the one served");
        const QStringList before = filesWithAKey(home.path());
        QCOMPARE(before.size(), 1);
        QVERIFY2(before.first().startsWith(home.path() + u"/state/quillcast/"_s),
                 qPrintable(before.first()));

        const Shown moved = startAndCompare(home.path(), extra);
        QCOMPARE(moved.fingerprint, inFile.fingerprint);
        QCOMPARE(filesWithAKey(home.path()), QStringList());
        const QByteArray item = secretTool(u"lookup"_s, u"page-certificate"_s, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(item.contains("PRIVATE KEY"));
    }
};

QTEST_GUILESS_MAIN(PageTlsEndToEndTest)
#include "tst_page_tls_e2e.moc"
