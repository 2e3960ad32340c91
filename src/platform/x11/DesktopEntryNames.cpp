#include "DesktopEntryNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace {

// The locale suffixes tried for Name[...], most specific first.
QStringList localeKeys(const QString &language) {
    if (language == u"zh-Hans"_s)
        return {u"zh_CN"_s, u"zh_SG"_s, u"zh_Hans"_s, u"zh"_s};
    if (language == u"en"_s)
        return {u"en_US"_s, u"en"_s};
    QString locale = language;
    locale.replace(u'-', u'_');
    const qsizetype dot = locale.indexOf(u'.');
    QString modifier;
    if (const qsizetype at = locale.indexOf(u'@'); at >= 0) {
        modifier = locale.mid(at);
        locale.truncate(at);
    }
    if (dot >= 0)
        locale.truncate(dot);
    const QString lang = locale.section(u'_', 0, 0);
    QStringList keys;
    if (!modifier.isEmpty())
        keys << locale + modifier;
    keys << locale;
    if (!modifier.isEmpty() && lang != locale)
        keys << lang + modifier;
    if (lang != locale)
        keys << lang;
    keys.removeDuplicates();
    keys.removeAll(QString());
    return keys;
}

QString unescape(QStringView value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value[++i];
        switch (next.unicode()) {
        case 's':
            out += u' ';
            break;
        case 'n':
            out += u'\n';
            break;
        case 't':
            out += u'\t';
            break;
        case 'r':
            out += u'\r';
            break;
        default:
            out += next;
            break;
        }
    }
    return out;
}

// The keys of the [Desktop Entry] group, values unescaped.
QHash<QString, QString> mainGroup(const QByteArray &text) {
    QHash<QString, QString> values;
    bool inMain = false;
    for (const QByteArray &rawLine : text.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (inMain)
                break;
            inMain = line == u"[Desktop Entry]"_s;
            continue;
        }
        if (!inMain)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        if (!values.contains(key))
            values.insert(key, unescape(QStringView(line).mid(eq + 1).trimmed()));
    }
    return values;
}

QByteArray readEntry(const QString &path) {
    QFile file(path);
    // Desktop entries are small; a huge file is not one.
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
        return {};
    return file.readAll();
}

} // namespace

QStringList DesktopEntryNames::applicationFolders() {
    QStringList folders;
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        home = QDir::homePath() + u"/.local/share"_s;
    folders << home + u"/applications"_s;
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = u"/usr/local/share:/usr/share"_s;
    for (const QString &dir : dirs.split(u':', Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(dir))
            folders << QDir::cleanPath(dir) + u"/applications"_s;
    }
    folders.removeDuplicates();
    return folders;
}

std::optional<QString> DesktopEntryNames::localizedName(const QByteArray &entryText,
                                                        const QString &language) {
    const QHash<QString, QString> values = mainGroup(entryText);
    for (const QString &key : localeKeys(language)) {
        const QString name = values.value(u"Name["_s + key + u']');
        if (!name.isEmpty())
            return name;
    }
    const QString name = values.value(u"Name"_s);
    if (!name.isEmpty())
        return name;
    return std::nullopt;
}

void DesktopEntryNames::refreshIndex() {
    const QStringList folders = applicationFolders();
    QList<QDateTime> stamps;
    for (const QString &folder : folders)
        stamps << QFileInfo(folder).lastModified();
    if (m_indexed && folders == m_folders && stamps == m_stamps)
        return;
    m_folders = folders;
    m_stamps = stamps;
    m_entries.clear();
    m_names.clear();
    QStringList seen;
    for (const QString &folder : folders) {
        const QDir dir(folder);
        const QStringList files =
            dir.entryList({u"*.desktop"_s}, QDir::Files | QDir::Readable, QDir::Name);
        for (const QString &file : files) {
            // An entry of an earlier folder hides the same file name further down.
            if (seen.contains(file))
                continue;
            seen << file;
            const QString path = dir.filePath(file);
            const QHash<QString, QString> values = mainGroup(readEntry(path));
            if (values.value(u"Type"_s) != u"Application"_s)
                continue;
            m_entries.append({path, file.chopped(int(sizeof(".desktop")) - 1),
                              values.value(u"StartupWMClass"_s)});
        }
    }
    m_indexed = true;
}

std::optional<QString> DesktopEntryNames::nameFor(const QString &instance, const QString &className,
                                                  const QString &language) {
    if (instance.isEmpty() && className.isEmpty())
        return std::nullopt;
    refreshIndex();
    const QString key = instance + u'\n' + className + u'\n' + language;
    if (const auto cached = m_names.constFind(key); cached != m_names.constEnd())
        return *cached;

    const QStringList wanted{className, instance};
    auto matches = [&](const QString &candidate, Qt::CaseSensitivity cs) {
        for (const QString &w : wanted) {
            if (!w.isEmpty() && candidate.compare(w, cs) == 0)
                return true;
        }
        return false;
    };
    // The most telling match first: the declared WM class, then the file name, then the
    // last part of a reverse-domain file name (org.example.Editor).
    const Entry *found = nullptr;
    for (auto pass = 0; pass < 4 && !found; ++pass) {
        for (const Entry &entry : std::as_const(m_entries)) {
            bool hit = false;
            switch (pass) {
            case 0:
                hit = matches(entry.startupWMClass, Qt::CaseSensitive);
                break;
            case 1:
                hit = matches(entry.startupWMClass, Qt::CaseInsensitive);
                break;
            case 2:
                hit = entry.startupWMClass.isEmpty() && matches(entry.fileId, Qt::CaseInsensitive);
                break;
            case 3:
                hit = entry.startupWMClass.isEmpty() &&
                      matches(entry.fileId.section(u'.', -1), Qt::CaseInsensitive);
                break;
            }
            if (hit) {
                found = &entry;
                break;
            }
        }
    }
    const std::optional<QString> name =
        found ? localizedName(readEntry(found->path), language) : std::nullopt;
    m_names.insert(key, name);
    return name;
}
