/*
 * Keeps each secret in a file of its own and relies on checks of owner and mode. The public calls
 * turn the query into a file name, open the folder through openFolder and then work relative to
 * that descriptor, so that the folder checked is the folder used. Reading checks the open file
 * before taking its content; update and add share write and differ in whether the item must exist
 * or must not. System errors and refusals go through fail or refuse, which record the reason for
 * lastProblem, while a missing item returns itemNotFound and records nothing.
 */
#include "FileSecretStore.h"

#include "L10n.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtDebug>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Pairing records are a few kilobytes; anything far larger is not ours.
constexpr qsizetype maxItemSize = 4 * 1024 * 1024;

// Service and account become one file name, "SERVICE@ACCOUNT.json": only characters that
// cannot leave the folder or collide with the separator.
bool validName(const QString &name) {
    // Refusing a leading dot rules out "." and ".." as well as hidden names.
    if (name.isEmpty() || name.startsWith(u'.'))
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                        (u >= u'0' && u <= u'9') || u == u'.' || u == u'_' || u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

QByteArray fileNameFor(const SecretStore::Query &query) {
    // An empty result stands for a refused name, and callers test for it before using the name.
    if (!validName(query.service) || !validName(query.account))
        return {};
    return (query.service + u'@' + query.account + u".json"_s).toUtf8();
}

QByteArray tempPrefix(const QByteArray &name) {
    return name + ".tmp-";
}

bool ownerOnly(const struct stat &st) {
    // Mode 0700 & 077 is 0 and passes; 0750 & 077 is 050 and fails. The owner's own bits are not
    // looked at.
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Owns one descriptor and closes it on destruction; -1 means that it holds none. Copying is
// deleted because two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1)
        : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Closes and reports the error of the close, which is where a full disk may show.
    int release() {
        // Gives the descriptor up without closing it; from then on the caller has to close it.
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    int close() {
        const int result = ::close(m_fd);
        // Cleared even when the close failed, so that the destructor does not close the number
        // again after it may have been given to another file.
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

// A write may take only part of the data or be interrupted by a signal, so the loop goes on from
// the first byte not yet written.
bool writeAll(int fd, const QByteArray &data) {
    const char *at = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, at, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        at += written;
        left -= written;
    }
    return true;
}

void removeStaleTemporaries(int dirFd, const QByteArray &prefix) {
    // closedir also closes the descriptor that fdopendir took over, so the scan works on a
    // duplicate and the caller's dirFd stays open. The duplicate shares its read position with
    // dirFd, hence the rewind.
    const int fd = ::dup(dirFd);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    ::rewinddir(dir);
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.constData(), size_t(prefix.size())) == 0)
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// The causes that a user can act on, in the interface language; the system's words otherwise.
QString causeText(int error) {
    switch (error) {
    case ENOSPC:
        return L10n::text(u"磁盘空间已满"_s);
    case EDQUOT:
        return L10n::text(u"已超出磁盘配额"_s);
    case EFBIG:
        return L10n::text(u"文件过大"_s);
    case EACCES:
    case EPERM:
        return L10n::text(u"没有访问权限"_s);
    case EROFS:
        return L10n::text(u"文件系统为只读"_s);
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

} // namespace

// "/a/b//" becomes "/a/b", while a lone "/" is kept.
FileSecretStore::FileSecretStore(QString folder)
    : m_folder(std::move(folder)) {
    // A trailing slash would make the kernel follow a symbolic link that O_NOFOLLOW must refuse.
    while (m_folder.size() > 1 && m_folder.endsWith(u'/'))
        m_folder.chop(1);
}

QString FileSecretStore::filePath(const Query &query) const {
    const QByteArray name = fileNameFor(query);
    return name.isEmpty() ? QString() : m_folder + u'/' + QString::fromUtf8(name);
}

// For a file or folder that exists but does not pass the checks; fail, below, takes an errno value
// instead. Both return otherFailure, so only the recorded text tells them apart.
std::int32_t FileSecretStore::refuse(const QString &path, const QString &why) {
    m_lastProblem = L10n::text(u"拒绝使用 %@：%@"_s, {path, why});
    qWarning().noquote() << m_lastProblem;
    return SecretStatus::otherFailure;
}

std::int32_t FileSecretStore::fail(const QString &path, int error) {
    m_lastProblem = L10n::text(u"文件 %@：%@"_s, {path, causeText(error)});
    qWarning().noquote() << m_lastProblem;
    return SecretStatus::otherFailure;
}

// On success the caller owns *fd; on any other status *fd is untouched.
std::int32_t FileSecretStore::openFolder(bool create, int *fd) {
    const QByteArray path = QFile::encodeName(m_folder);
    if (path.isEmpty())
        return fail(m_folder, ENOENT);
    // For "/a/b/c" the loop makes "/a" and "/a/b", searching from index 1 to skip the root. Its
    // errors are ignored, as these folders may exist already; a real obstacle shows up in the
    // mkdir of the last part.
    if (create) {
        // Missing folders on the way are made private as well, as XDG asks for its state folder.
        for (qsizetype slash = path.indexOf('/', 1); slash != -1;
             slash = path.indexOf('/', slash + 1))
            ::mkdir(path.left(slash).constData(), 0700);
        // EEXIST says only that something has this name; the open below finds out whether it is a
        // folder.
        if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
            return fail(m_folder, errno);
    }
    FileDescriptor dir(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        const int error = errno;
        // A folder that does not exist holds no item, so this is not recorded as a problem.
        if (error == ENOENT)
            return SecretStatus::itemNotFound;
        if (error == ELOOP || error == ENOTDIR)
            return refuse(m_folder, L10n::text(u"这是符号链接或不是文件夹"_s));
        return fail(m_folder, error);
    }
    struct stat st {};
    // Checks the opened folder rather than the path, which could name another one by now.
    if (::fstat(dir.get(), &st) != 0)
        return fail(m_folder, errno);
    if (!ownerOnly(st))
        return refuse(m_folder,
                      L10n::text(u"文件夹必须属于本人，且只有本人可以访问（权限 0700）"_s));
    *fd = dir.release();
    return SecretStatus::success;
}

std::int32_t FileSecretStore::copyMatching(const Query &query, std::optional<QByteArray> *data) {
    m_lastProblem.clear();
    const QByteArray name = fileNameFor(query);
    if (name.isEmpty())
        return fail(m_folder, EINVAL);
    int rawDir = -1;
    if (const std::int32_t status = openFolder(false, &rawDir); status != SecretStatus::success)
        return status;
    const FileDescriptor dir(rawDir);
    const QString path = filePath(query);

    // O_NONBLOCK: a FIFO put in place of the file must not block the open.
    FileDescriptor file(::openat(dir.get(), name.constData(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        const int error = errno;
        if (error == ENOENT)
            return SecretStatus::itemNotFound;
        if (error == ELOOP)
            return refuse(path, L10n::text(u"这是符号链接或不是普通文件"_s));
        return fail(path, error);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail(path, errno);
    if (!S_ISREG(st.st_mode))
        return refuse(path, L10n::text(u"这是符号链接或不是普通文件"_s));
    if (!ownerOnly(st))
        return refuse(path, L10n::text(u"文件必须属于本人，且只有本人可以读写（权限 0600）"_s));
    // Turns away a large file before reading it; the loop below checks again because the file may
    // grow meanwhile. Exactly 4194304 bytes still pass both checks.
    if (st.st_size > maxItemSize)
        return fail(path, EFBIG);

    QByteArray content;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(path, errno);
        }
        if (got == 0)
            break;
        content.append(buffer, got);
        if (content.size() > maxItemSize)
            return fail(path, EFBIG);
    }
    *data = content;
    return SecretStatus::success;
}

std::int32_t FileSecretStore::update(const Query &query, const QByteArray &data) {
    return write(query, data, Existing::required);
}

std::int32_t FileSecretStore::add(const Query &query, const QByteArray &data,
                                  Accessibility /*an owner-only file on this machine*/) {
    return write(query, data, Existing::forbidden);
}

std::int32_t FileSecretStore::write(const Query &query, const QByteArray &data, Existing existing) {
    m_lastProblem.clear();
    const QByteArray name = fileNameFor(query);
    if (name.isEmpty())
        return fail(m_folder, EINVAL);
    int rawDir = -1;
    // Only add creates the folder; for update a missing folder means a missing item.
    const std::int32_t folderStatus = openFolder(existing == Existing::forbidden, &rawDir);
    if (folderStatus != SecretStatus::success)
        return folderStatus;
    const FileDescriptor dir(rawDir);
    const QString path = filePath(query);

    struct stat st {};
    // Looks at the entry itself and not at a link's target, so add fails even on a dangling link
    // of that name.
    if (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (existing == Existing::forbidden)
            return fail(path, EEXIST);
        if (!S_ISREG(st.st_mode))
            return refuse(path, L10n::text(u"这是符号链接或不是普通文件"_s));
        if (!ownerOnly(st))
            return refuse(path, L10n::text(u"文件必须属于本人，且只有本人可以读写（权限 0600）"_s));
    } else if (errno != ENOENT) {
        return fail(path, errno);
    } else if (existing == Existing::required) {
        return SecretStatus::itemNotFound;
    }

    // The new content goes to a temporary file beside the old one and replaces it only once it
    // is complete on disk, so that a crash leaves either the old or the new records.
    const QByteArray prefix = tempPrefix(name);
    QByteArray tempName;
    FileDescriptor temp;
    // O_EXCL turns a clash of names into EEXIST, the one error that leads to another try with a
    // new random suffix; after eight tries the write fails.
    for (int attempt = 0; attempt < 8 && temp.get() < 0; ++attempt) {
        tempName = prefix + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        temp.reset(::openat(dir.get(), tempName.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (temp.get() < 0 && errno != EEXIST)
            return fail(path, errno);
    }
    if (temp.get() < 0)
        return fail(path, EEXIST);
    // The error comes in as an argument, so it is read from errno before unlinkat can change it.
    const auto discard = [&](int error) {
        ::unlinkat(dir.get(), tempName.constData(), 0);
        return fail(path, error);
    };
    // The umask can take bits from the mode given to openat, so fchmod sets exactly 0600. The
    // fsync has to come before the rename; otherwise a crash could leave the final name on
    // incomplete content.
    if (::fchmod(temp.get(), 0600) != 0 || !writeAll(temp.get(), data) || ::fsync(temp.get()) != 0)
        return discard(errno);
    if (temp.close() != 0)
        return discard(errno);
    // Leaves the temporary file in place; the next write of this item that completes removes it.
    if (m_stopBeforeRename) {
        m_lastProblem = path + u": stopped before rename"_s;
        return SecretStatus::otherFailure;
    }
    if (::renameat(dir.get(), tempName.constData(), dir.get(), name.constData()) != 0)
        return discard(errno);
    // Syncing the folder makes the rename itself durable. A failure here is reported although the
    // new file is already in place.
    if (::fsync(dir.get()) != 0)
        return fail(path, errno);
    // Left over from an interrupted write; they hold old records.
    removeStaleTemporaries(dir.get(), prefix);
    return SecretStatus::success;
}
