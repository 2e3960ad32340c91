#include "Defaults.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QSettings>
#include <QSocketNotifier>
#include <QThread>

#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Every text lookup reads the interface language, so a read must cost next to nothing: values
// are kept until the settings file changes on disk (written by us or by another process). Once
// the event loop of the main thread can take them, the kernel tells of changes to the settings
// folder (inotify); before that, and without an application, one stat() per read tells.
struct Cache {
    std::mutex mutex;
    QString path;
    bool known = false;
    bool existed = false;
    struct timespec modified = {};
    off_t size = 0;
    ino_t inode = 0;
    QHash<QString, std::optional<QString>> values;
    // The last answer: every text lookup asks for the same key, most often with the same
    // characters in memory (a literal), which a pointer comparison recognises.
    QString lastKey;
    std::optional<QString> lastValue;
    int watchFd = -1;
    bool watching = false;
    bool watchTried = false;

    // With the mutex held: drops the values when the file is not the one they were read from.
    void revalidate() {
        if (path.isEmpty())
            path = QSettings(u"lanternpost"_s, u"quillcast"_s).fileName();
        if (watching)
            return;
        if (!watchTried)
            startWatching();
        struct stat info = {};
        const bool exists = ::stat(QFile::encodeName(path).constData(), &info) == 0;
        const bool same = known && exists == existed &&
                          (!exists || (info.st_mtim.tv_sec == modified.tv_sec &&
                                       info.st_mtim.tv_nsec == modified.tv_nsec &&
                                       info.st_size == size && info.st_ino == inode));
        if (same)
            return;
        values.clear();
        known = true;
        existed = exists;
        modified = info.st_mtim;
        size = info.st_size;
        inode = info.st_ino;
    }

    // With the mutex held, on the main thread of a running application only.
    void startWatching() {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app || QThread::currentThread() != app->thread())
            return;
        watchTried = true;
        watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watchFd < 0)
            return;
        if (!addWatches()) {
            ::close(watchFd);
            watchFd = -1;
            return;
        }
        auto *notifier = new QSocketNotifier(watchFd, QSocketNotifier::Read, app);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, notifier] {
            const std::lock_guard lock(mutex);
            char events[4096];
            while (::read(watchFd, events, sizeof events) > 0) {
            }
            values.clear();
            // The folder may have been made or replaced meanwhile.
            if (!addWatches()) {
                stopWatching();
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
        });
        // Without the application, back to stat().
        QObject::connect(notifier, &QObject::destroyed, notifier, [this] {
            const std::lock_guard lock(mutex);
            stopWatching();
        });
        watching = true;
        values.clear();
    }

    // The settings folder, and its parent for the folder's creation or replacement; while the
    // folder is missing, the nearest folder above it that exists.
    bool addWatches() {
        constexpr std::uint32_t changes = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                          IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MODIFY |
                                          IN_DELETE_SELF | IN_MOVE_SELF;
        QByteArray folder = QFile::encodeName(path);
        folder.truncate(qMax(folder.lastIndexOf('/'), 0));
        bool watched = false;
        for (int level = 0; !folder.isEmpty(); ++level) {
            if (::inotify_add_watch(watchFd, folder.constData(), changes) >= 0) {
                watched = true;
                if (level >= 1)
                    break; // the folder itself, or the first that exists, and its parent
            }
            folder.truncate(qMax(folder.lastIndexOf('/'), 0));
        }
        return watched;
    }

    void stopWatching() {
        watching = false;
        known = false;
        values.clear();
        if (watchFd >= 0)
            ::close(watchFd);
        watchFd = -1;
    }
};

Cache &cache() {
    static Cache instance;
    return instance;
}

} // namespace

std::optional<QString> SettingsDefaults::string(const QString &key) const {
    Cache &c = cache();
    const std::lock_guard lock(c.mutex);
    c.revalidate();
    if (!c.values.isEmpty() && key.size() == c.lastKey.size() &&
        key.constData() == c.lastKey.constData())
        return c.lastValue;
    if (auto it = c.values.constFind(key); it != c.values.cend()) {
        c.lastKey = key;
        c.lastValue = *it;
        return *it;
    }
    const QSettings store(u"lanternpost"_s, u"quillcast"_s);
    const QVariant value = store.value(key);
    std::optional<QString> result;
    if (value.isValid() && value.typeId() == QMetaType::QString)
        result = value.toString();
    c.values.insert(key, result);
    c.lastKey = key;
    c.lastValue = result;
    return result;
}

void SettingsDefaults::setString(const QString &key, const QString &value) {
    Cache &c = cache();
    const std::lock_guard lock(c.mutex);
    {
        QSettings store(u"lanternpost"_s, u"quillcast"_s);
        store.setValue(key, value);
        store.sync();
    }
    // The file changed under our own hand: read it afresh next time.
    c.known = false;
    c.values.clear();
}
