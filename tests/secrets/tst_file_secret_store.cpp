// The owner-only file store on the real file system.
#include "FakeDefaults.h"
#include "FakeSecureRandom.h"
#include "FileSecretStore.h"
#include "L10n.h"
#include "PairingVault.h"
#include "SecretStoreSelection.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Runs FileSecretStore on real folders and checks modes, contents and refusals with direct file
// system calls, so the store is not its own witness. Each test gets a fresh temporary directory
// from init(), so none depends on what another left. Some tests put a PairingVault on top to see
// that stored records survive and that a refusal reaches the caller. The last ones check how a
// choice string leads to a store and where the default folder lies.
const SecretStore::Query receiver{u"com.lanternpost.pairing.v1"_s, u"receiver"_s};
constexpr auto accessibility = SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly;

// Uses lstat, so a symlink reports its own mode and not that of its target. A path that cannot be
// examined gives 0, which matches no mode expected here.
mode_t modeOf(const QString &path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // Drops the file type but keeps the setuid, setgid and sticky bits: a regular file's 0100600
    // becomes 0600, while a folder with a stray setgid bit gives 02700 and fails a comparison with
    // 0700.
    return st.st_mode & 07777;
}

// A file that cannot be opened reads as empty, so the comparison with the expected bytes fails
// instead of the helper.
QByteArray contentOf(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestFileSecretStore final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The refusal warnings are matched as Chinese text, so the language must not follow the
    // machine. L10n is given the address of a member, which cleanupTestCase() withdraws before
    // this object is destroyed.
    void initTestCase() {
        m_defaults.values.insert(u"interfaceLanguage"_s, u"zh-Hans"_s);
        L10n::setDefaults(&m_defaults);
    }
    void cleanupTestCase() { L10n::setDefaults(nullptr); }
    // Runs before each data row as well, so a mode or symlink changed for one row cannot reach the
    // next. Destroying the old QTemporaryDir in cleanup() removes its tree.
    void init() { QVERIFY(m_dir.emplace().isValid()); }
    void cleanup() { m_dir.reset(); }

    void createsPrivateFolderAndFile() {
        const QString folder = m_dir->path() + u"/state/quillcast"_s;
        FileSecretStore store(folder);
        const QRegularExpression refusal(u"^拒绝使用 "_s + QRegularExpression::escape(folder));
        std::optional<QByteArray> data;
        // Reading and updating an absent item must leave no trace: only add() may create the
        // folder.
        QCOMPARE(store.copyMatching(receiver, &data), SecretStatus::itemNotFound);
        QCOMPARE(store.update(receiver, "x"), SecretStatus::itemNotFound);
        QVERIFY(!QFileInfo::exists(folder));

        QCOMPARE(store.add(receiver, R"({"a":1})", accessibility), SecretStatus::success);
        // The parent did not exist either, so add() made both levels, and both have to be closed
        // to other users.
        QCOMPARE(modeOf(m_dir->path() + u"/state"_s), mode_t(0700));
        QCOMPARE(modeOf(folder), mode_t(0700));
        const QString file = store.filePath(receiver);
        QCOMPARE(file, folder + u"/com.lanternpost.pairing.v1@receiver.json"_s);
        QCOMPARE(modeOf(file), mode_t(0600));
        QCOMPARE(contentOf(file), QByteArray(R"({"a":1})"));
        // Hidden entries are listed too, so a temporary file left behind by the write would show
        // up.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QFileInfo(file).fileName()});

        QCOMPARE(store.copyMatching(receiver, &data), SecretStatus::success);
        QCOMPARE(data, QByteArray(R"({"a":1})"));
        // A second add() is an error and not an overwrite; replacing the content takes update().
        QCOMPARE(store.add(receiver, "other", accessibility), SecretStatus::otherFailure);
        QCOMPARE(store.update(receiver, "second"), SecretStatus::success);
        QCOMPARE(contentOf(file), QByteArray("second"));
        QCOMPARE(modeOf(file), mode_t(0600));
    }

    // The second vault must load what the first one saved instead of making a new identity. The
    // file holds the encoded records byte for byte, with nothing wrapped around them.
    void vaultRoundTrip() {
        FileSecretStore store(m_dir->path() + u"/vault"_s);
        FakeSecureRandom random;
        PairingVault first(PairingVault::Role::receiver, store, random);
        PairingRecords records = first.records();
        records.remember({QUuid::createUuid(), u"手机"_s, first.makeToken()});
        first.save(records);
        QCOMPARE(contentOf(store.filePath(receiver)), records.encode());
        PairingVault second(PairingVault::Role::receiver, store, random);
        QCOMPARE(second.records(), records);
    }

    void interruptedWriteLeavesTheOldRecords() {
        const QString folder = m_dir->path() + u"/vault"_s;
        FileSecretStore store(folder);
        QCOMPARE(store.add(receiver, "old", accessibility), SecretStatus::success);

        // Ends the write at its most delicate point: the new content is complete in a temporary
        // file, but the rename that would put it in place has not happened.
        store.setStopBeforeRenameForTesting(true);
        QCOMPARE(store.update(receiver, "new"), SecretStatus::otherFailure);
        const QStringList entries =
            QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(entries.size(), 2); // the old file and the complete temporary file
        std::optional<QByteArray> data;
        // A new store on the same folder stands for the restarted program; it does not have the
        // testing switch set.
        FileSecretStore restarted(folder);
        QCOMPARE(restarted.copyMatching(receiver, &data), SecretStatus::success);
        QCOMPARE(data, QByteArray("old"));

        // The next write replaces the file and clears what the interrupted one left.
        QCOMPARE(restarted.update(receiver, "newer"), SecretStatus::success);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"com.lanternpost.pairing.v1@receiver.json"_s});
        QCOMPARE(restarted.copyMatching(receiver, &data), SecretStatus::success);
        QCOMPARE(data, QByteArray("newer"));
    }

    void unsafeFilesAreRefused_data() {
        // Each row is a target and a change, split at the space. The change is an octal mode or
        // the name of a special case: "file 0640" runs chmod 0640 on the file, "folder symlink"
        // puts a link in the folder's place.
        QTest::addColumn<QString>("change");
        QTest::newRow("file group-readable") << u"file 0640"_s;
        QTest::newRow("file world-readable") << u"file 0604"_s;
        QTest::newRow("file group-writable") << u"file 0620"_s;
        QTest::newRow("folder group-readable") << u"folder 0750"_s;
        QTest::newRow("folder world-searchable") << u"folder 0701"_s;
        QTest::newRow("file is a symlink") << u"file symlink"_s;
        QTest::newRow("folder is a symlink") << u"folder symlink"_s;
        QTest::newRow("file is a folder") << u"file folder"_s;
        QTest::newRow("file is a fifo") << u"file fifo"_s;
        QTest::newRow("file of another user") << u"file chown"_s;
        QTest::newRow("folder of another user") << u"folder chown"_s;
    }
    void unsafeFilesAreRefused() {
        QFETCH(QString, change);
        const QString folder = m_dir->path() + u"/vault"_s;
        // Starts from a store in good order, so the single change made below is the only possible
        // reason for the refusal.
        FileSecretStore setup(folder);
        QCOMPARE(setup.add(receiver, "records", accessibility), SecretStatus::success);
        const QString file = setup.filePath(receiver);
        const QByteArray fileName = QFile::encodeName(file);
        const QByteArray folderName = QFile::encodeName(folder);
        const QStringList parts = change.split(u' ');
        const QByteArray target = parts[0] == u"file"_s ? fileName : folderName;

        if (parts[1] == u"symlink"_s) {
            // The original is moved aside with its owner and mode intact, and the link leads to
            // it. Following the link would therefore find acceptable content, so the link itself
            // has to be noticed.
            const QByteArray real = target + ".real";
            QCOMPARE(::rename(target.constData(), real.constData()), 0);
            QCOMPARE(::symlink(real.constData(), target.constData()), 0);
        } else if (parts[1] == u"folder"_s || parts[1] == u"fifo"_s) {
            // Only "file" rows come here, as unlink does not remove a folder. The replacements
            // carry owner-only modes, so their type alone must cause the refusal. Opening a fifo
            // for reading normally blocks until a writer comes, so a careless open would hang the
            // test.
            QCOMPARE(::unlink(target.constData()), 0);
            if (parts[1] == u"folder"_s)
                QCOMPARE(::mkdir(target.constData(), 0700), 0);
            else
                QCOMPARE(::mkfifo(target.constData(), 0600), 0);
        } else if (parts[1] == u"chown"_s) {
            if (::geteuid() != 0)
                QSKIP("needs root to give a file away");
            QCOMPARE(::chown(target.constData(), 65534, 65534), 0);
        } else {
            // The text must be read in base 8: "0640" read as decimal 640 would be mode 01200.
            QCOMPARE(::chmod(target.constData(), mode_t(parts[1].toUInt(nullptr, 8))), 0);
        }

        FileSecretStore store(folder);
        // Matches only the start of the warning, up to the folder, so it fits whether the message
        // names the folder or the file in it. Escaping keeps dots in the path literal.
        const QRegularExpression refusal(u"^拒绝使用 "_s + QRegularExpression::escape(folder));
        std::optional<QByteArray> data;
        // One registration covers one message, and the test fails if that message never comes. It
        // is repeated before each refused call, which thus has to warn every time.
        QTest::ignoreMessage(QtWarningMsg, refusal);
        QCOMPARE(store.copyMatching(receiver, &data), SecretStatus::otherFailure);
        QVERIFY(!data);
        QVERIFY(!store.lastProblem().isEmpty());
        // The problem text may end up in a log, so it must not quote the stored content.
        QVERIFY(!store.lastProblem().contains(u"records"_s));
        QTest::ignoreMessage(QtWarningMsg, refusal);
        QCOMPARE(store.update(receiver, "new"), SecretStatus::otherFailure);
        // What was there is neither read nor replaced.
        if (parts[1] != u"folder"_s && parts[1] != u"fifo"_s) {
            // Finds where the original bytes are now: under the ".real" name for a linked file,
            // inside the ".real" folder for a linked folder, otherwise still in place. The folder
            // and fifo rows deleted theirs and have nothing to compare.
            QString original = file;
            if (parts[1] == u"symlink"_s)
                original = parts[0] == u"file"_s
                               ? QString(file + u".real"_s)
                               : QString(folder + u".real/"_s + QFileInfo(file).fileName());
            QCOMPARE(contentOf(original), QByteArray("records"));
        }

        FakeSecureRandom random;
        QTest::ignoreMessage(QtWarningMsg, refusal);
        // A refusal must not pass for a missing item, or the vault would start afresh with a new
        // identity.
        QVERIFY_THROWS_EXCEPTION(PairingVault::VaultError,
                                 PairingVault(PairingVault::Role::receiver, store, random));
    }

    void namesThatLeaveTheFolderAreRejected_data() {
        QTest::addColumn<QString>("account");
        QTest::newRow("parent") << u"../receiver"_s;
        QTest::newRow("slash") << u"a/b"_s;
        QTest::newRow("hidden") << u".receiver"_s;
        QTest::newRow("empty") << QString();
        // The file name joins service and account with "@", so an account that contains one would
        // make the name ambiguous.
        QTest::newRow("separator") << u"a@b"_s;
    }
    void namesThatLeaveTheFolderAreRejected() {
        QFETCH(QString, account);
        FileSecretStore store(m_dir->path() + u"/vault"_s);
        const SecretStore::Query query{receiver.service, account};
        QCOMPARE(store.add(query, "x", accessibility), SecretStatus::otherFailure);
        // Lists the parent of the store's folder: the name is rejected before even "vault" is
        // created, and nothing has escaped beside it.
        QCOMPARE(
            QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
    }

    void choiceSelectsTheStore_data() {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<bool>("valid");
        QTest::newRow("file") << u"file:/tmp/some folder"_s << true;
        QTest::newRow("relative file") << u"file:state"_s << true;
        QTest::newRow("secret-service") << u"secret-service"_s << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("file without path") << u"file:"_s << false;
        QTest::newRow("upper case") << u"AUTO"_s << false;
        QTest::newRow("unknown") << u"keychain"_s << false;
        QTest::newRow("trailing space") << u"auto "_s << false;
    }
    void choiceSelectsTheStore() {
        QFETCH(QString, choice);
        QFETCH(bool, valid);
        // Starts non-empty to show that a successful selection clears the notice instead of
        // leaving an old one.
        QString notice = u"stale"_s;
        if (!valid) {
            try {
                makeSecretStore(choice, &notice);
                QFAIL("no error");
            } catch (const KeystoreChoiceError &error) {
                QCOMPARE(error.choice(), choice);
                QVERIFY(error.localizedDescription().contains(u"auto"_s));
            }
            return;
        }
        const auto store = makeSecretStore(choice, &notice);
        QVERIFY(store);
        QVERIFY(notice.isEmpty());
        if (choice.startsWith(u"file:"_s)) {
            auto *file = dynamic_cast<FileSecretStore *>(store.get());
            QVERIFY(file);
            // Drops the five characters of "file:", so "file:state" must give "state", still
            // relative.
            QCOMPARE(file->folder(), choice.mid(5));
        }
    }

    void defaultFolderFollowsXdg() {
        const QByteArray saved = qgetenv("XDG_STATE_HOME");
        const auto restore = qScopeGuard([&] { qputenv("XDG_STATE_HOME", saved); });
        qputenv("XDG_STATE_HOME", "/somewhere/state");
        QCOMPARE(defaultFileStoreFolder(), u"/somewhere/state/quillcast"_s);
        // A relative value counts as unset, as the XDG base directory rules require, and the
        // folder falls back to the one under the home directory.
        qputenv("XDG_STATE_HOME", "relative");
        QCOMPARE(defaultFileStoreFolder(), QDir::homePath() + u"/.local/state/quillcast"_s);
        qunsetenv("XDG_STATE_HOME");
        QCOMPARE(defaultFileStoreFolder(), QDir::homePath() + u"/.local/state/quillcast"_s);
    }

private:
    FakeDefaults m_defaults;
    std::optional<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TestFileSecretStore)
#include "tst_file_secret_store.moc"
