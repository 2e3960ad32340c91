#include "ReceiverApp.h"
#include "SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

// One receiver per user and store, with the built receiver as separate processes: windowed
// ones on the offscreen platform, headless ones beside them.
class TestSingleInstance final : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_RUNTIME_DIR"_s, m_home.path() + u"/run"_s);
        env.insert(u"XDG_CONFIG_HOME"_s, m_home.path() + u"/config"_s);
        env.insert(u"XDG_STATE_HOME"_s, m_home.path() + u"/state"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"LC_ALL"_s, u"C.UTF-8"_s);
        env.insert(u"LANGUAGE"_s, u"en"_s);
        env.remove(u"DISPLAY"_s);
        return env;
    }
    QString store(const QString &name) const { return m_home.path() + u"/"_s + name; }

    std::unique_ptr<QProcess> start(const QString &storeFolder, bool headless,
                                    const QProcessEnvironment &env = {}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env.isEmpty() ? environment() : env);
        QStringList arguments{u"--no-advertise"_s, u"--keystore"_s, u"file:"_s + storeFolder};
        if (headless)
            arguments << u"--headless"_s;
        process->start(QStringLiteral(QUILLCAST_BINARY), arguments);
        process->waitForStarted();
        return process;
    }

    // The lock of a store names the process that holds it.
    static QString lockOf(const QString &storeFolder) {
        return SingleInstance::lockPath(storeFolder);
    }
    bool waitForHolder(const QString &storeFolder, const QProcess &process) const {
        const QByteArray pid = QByteArray::number(process.processId());
        for (int i = 0; i < 200; ++i) {
            QFile lock(lockOf(storeFolder));
            if (lock.open(QIODevice::ReadOnly) && lock.readAll().trimmed() == pid)
                return true;
            QTest::qWait(25);
        }
        return false;
    }
    // A headless receiver that listens has its signal handlers too: SIGTERM ends it cleanly.
    static bool waitForListening(QProcess &process) {
        QByteArray out;
        for (int i = 0; i < 200 && !out.contains("on port"); ++i) {
            process.waitForReadyRead(50);
            out += process.readAllStandardOutput();
        }
        return out.contains("on port");
    }
    static void stop(QProcess &process) {
        ::kill(pid_t(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(QDir().mkpath(m_home.path() + u"/run"_s));
        QFile::setPermissions(m_home.path() + u"/run"_s,
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void secondStartsOnOneStore() {
        const QString shared = store(u"shared"_s);
        auto window = start(shared, false);
        QVERIFY(waitForHolder(shared, *window));
        QTRY_VERIFY(QFile::exists(shared + u"/receiver.socket"_s));

        // A second window brings the first forward and ends at once, without an error.
        auto second = start(shared, false);
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(second->readAllStandardError(), QByteArray());

        // A headless one says who holds the store.
        auto headless = start(shared, true);
        QVERIFY(headless->waitForFinished(10000));
        QCOMPARE(headless->exitCode(), 1);
        const QString error = QString::fromUtf8(headless->readAllStandardError());
        QVERIFY2(error.contains(QString::number(window->processId())), qPrintable(error));
        QVERIFY2(error.contains(u"same pairing store"_s), qPrintable(error));

        // Another store is another receiver.
        const QString other = store(u"other"_s);
        auto beside = start(other, true);
        QVERIFY(waitForHolder(other, *beside));
        QVERIFY(waitForListening(*beside));
        QCOMPARE(window->state(), QProcess::Running);

        // Once the first has quit, the store is free again.
        stop(*window);
        auto next = start(shared, true);
        QVERIFY(waitForHolder(shared, *next));
        QVERIFY(waitForListening(*next));
        stop(*next);
        stop(*beside);
    }

    // A headless receiver has no window to bring forward: the windowed start says so.
    void windowBehindAHeadlessReceiver() {
        const QString shared = store(u"headless"_s);
        auto headless = start(shared, true);
        QVERIFY(waitForHolder(shared, *headless));
        QVERIFY(waitForListening(*headless));
        auto window = start(shared, false);
        QVERIFY(window->waitForFinished(10000));
        QCOMPARE(window->exitCode(), 1);
        QVERIFY(QString::fromUtf8(window->readAllStandardError())
                    .contains(QString::number(headless->processId())));
        stop(*headless);
    }

    // The claim is held where the store is: starts with different runtime folders (one with
    // none at all), or reaching the folder by another path, still find it.
    void oneStoreWhateverTheRuntimeFolder() {
        const QString shared = store(u"everywhere"_s);
        auto first = start(shared, true);
        QVERIFY(waitForHolder(shared, *first));
        QVERIFY(waitForListening(*first));
        const QString pid = QString::number(first->processId());

        QProcessEnvironment other = environment();
        QVERIFY(QDir().mkpath(m_home.path() + u"/run2"_s));
        other.insert(u"XDG_RUNTIME_DIR"_s, m_home.path() + u"/run2"_s);
        QProcessEnvironment none = environment();
        none.remove(u"XDG_RUNTIME_DIR"_s);
        QVERIFY(QFile::link(m_home.path(), m_home.path() + u"/through-a-link"_s));
        const QString linked = m_home.path() + u"/through-a-link/everywhere"_s;
        const QList<std::pair<QString, QProcessEnvironment>> attempts{
            {shared, other}, {shared, none}, {linked, environment()}};
        for (const auto &[folder, env] : attempts) {
            for (const bool headless : {true, false}) {
                auto second = start(folder, headless, env);
                QVERIFY(second->waitForFinished(10000));
                QCOMPARE(second->exitCode(), 1);
                const QString error = QString::fromUtf8(second->readAllStandardError());
                QVERIFY2(error.contains(pid), qPrintable(error));
            }
        }
        QCOMPARE(first->state(), QProcess::Running);
        stop(*first);
    }

    // Where the lock cannot be taken, the receiver does not start: it says where and why.
    void aLockThatCannotBeTakenRefusesTheStart_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("the lock is a folder") << u"folder"_s;
        QTest::newRow("the lock is a symbolic link") << u"link"_s;
        QTest::newRow("the store folder is open to others") << u"open"_s;
    }
    void aLockThatCannotBeTakenRefusesTheStart() {
        QFETCH(QString, how);
        const QString folder = store(u"bad-"_s + how);
        QVERIFY(QDir().mkpath(folder));
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString lock = SingleInstance::lockPath(folder);
        if (how == u"folder"_s)
            QVERIFY(QDir().mkdir(lock));
        else if (how == u"link"_s)
            QVERIFY(QFile::link(m_home.path() + u"/elsewhere"_s, lock));
        else
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadOther | QFile::ExeOther);
        for (const bool headless : {true, false}) {
            auto process = start(folder, headless);
            QVERIFY(process->waitForFinished(10000));
            QCOMPARE(process->exitCode(), 2);
            const QString error = QString::fromUtf8(process->readAllStandardError());
            QVERIFY2(error.contains(u"Couldn't lock the pairing store"_s) &&
                         error.contains(how == u"open"_s ? folder : lock),
                     qPrintable(error));
        }
        QVERIFY(!QFile::exists(m_home.path() + u"/elsewhere"_s));
    }

    // Local clients that connect and say nothing take no place for long: a second start still
    // brings the window forward; a socket removed from outside comes back.
    void idleClientsDoNotKeepTheWindowDown() {
        const QString shared = store(u"idle"_s);
        auto window = start(shared, false);
        QVERIFY(waitForHolder(shared, *window));
        const QString socket = shared + u"/receiver.socket"_s;
        QTRY_VERIFY(QFile::exists(socket));
        std::vector<std::unique_ptr<QLocalSocket>> idle;
        for (int i = 0; i < 1100; ++i) {
            idle.push_back(std::make_unique<QLocalSocket>());
            idle.back()->connectToServer(socket);
        }
        QTest::qWait(200);
        auto second = start(shared, false);
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->readAllStandardError(), QByteArray());
        QCOMPARE(second->exitCode(), 0);
        idle.clear();

        QVERIFY(QFile::remove(socket));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 5000);
        auto third = start(shared, false);
        QVERIFY(third->waitForFinished(10000));
        QCOMPARE(third->readAllStandardError(), QByteArray());
        QCOMPARE(third->exitCode(), 0);
        stop(*window);
        // The socket goes with the receiver; the lock stays with the store, for the next one.
        QVERIFY(!QFile::exists(socket));
        QVERIFY(QFile::exists(SingleInstance::lockPath(shared)));
    }

    // Without a screen, the window is refused and --headless suggested.
    void noDisplay() {
        QProcess process;
        QProcessEnvironment env = environment();
        env.remove(u"QT_QPA_PLATFORM"_s);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUILLCAST_BINARY),
                      {u"--no-advertise"_s, u"--keystore"_s, u"file:"_s + store(u"none"_s)});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(process.readAllStandardError().contains("--headless"));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance_e2e.moc"
