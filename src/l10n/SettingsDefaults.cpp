#include "Defaults.h"

#include <QFile>
#include <QHash>
#include <QSettings>

#include <mutex>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Every text lookup reads the interface language, so a read must cost next to nothing: values
// are kept until the settings file changes on disk (written by us or by another process), which
// one stat() tells.
struct Cache {
    std::mutex mutex;
    QString path;
    bool known = false;
    bool existed = false;
    struct timespec modified = {};
    off_t size = 0;
    ino_t inode = 0;
    QHash<QString, std::optional<QString>> values;

    // With the mutex held: drops the values when the file is not the one they were read from.
    void revalidate() {
        if (path.isEmpty())
            path = QSettings(u"lanternpost"_s, u"quillcast"_s).fileName();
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
    if (auto it = c.values.constFind(key); it != c.values.cend())
        return *it;
    const QSettings store(u"lanternpost"_s, u"quillcast"_s);
    const QVariant value = store.value(key);
    std::optional<QString> result;
    if (value.isValid() && value.typeId() == QMetaType::QString)
        result = value.toString();
    c.values.insert(key, result);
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
