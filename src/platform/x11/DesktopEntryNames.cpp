/*
 * Finds the display name of an application in the desktop entries, starting from a window's class
 * strings or from a process id. Both lookups call refreshIndex before they use the caches; it
 * parses the entries into m_entries again only when the folder list or a folder's modification
 * time has changed. They then choose one Entry, read its file once more for the Name in the asked
 * language, and keep the answer in m_names, even when there is none. m_byExecutable holds pointers
 * into m_entries, so these two must be cleared together.
 */
#include "DesktopEntryNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// The locale suffixes tried for Name[...], most specific first.
QStringList localeKeys(const QString &language) {
    // The general path below would turn zh-Hans into zh_Hans and zh only, and miss entries that
    // carry just Name[zh_CN].
    if (language == u"zh-Hans"_s)
        return {u"zh_CN"_s, u"zh_SG"_s, u"zh_Hans"_s, u"zh"_s};
    if (language == u"en"_s)
        return {u"en_US"_s, u"en"_s};
    QString locale = language;
    locale.replace(u'-', u'_');
    // The position of the dot is taken before the modifier is cut off, and stays right because the
    // modifier is normally last. For de_DE.UTF-8@euro the modifier is @euro and the locale de_DE,
    // which gives de_DE@euro, de_DE, de@euro, de.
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
    // An empty language leaves one empty key, which would look up "Name[]". Without it the list is
    // empty and localizedName goes straight to the plain Name.
    keys.removeAll(QString());
    return keys;
}

// Undoes the escapes of an entry value; an escaped character without a meaning of its own stands
// for itself, and a lone backslash at the very end is kept. An Exec value passes through here
// before execProgram undoes its quoting, so a backslash inside quotes is written as four in the
// file: two are left here, one there.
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
            // Later groups, such as those of the desktop actions, have a Name and Exec of their
            // own, which could otherwise fill in for keys that the main group lacks.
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
        // The first of several equal keys wins. Only the first equals sign splits the line, so a
        // value may contain more of them.
        if (!values.contains(key))
            values.insert(key, unescape(QStringView(line).mid(eq + 1).trimmed()));
    }
    return values;
}

// A file that cannot be opened and one over 1 MiB both read as empty. Such an entry has no Type,
// so refreshIndex leaves it out, and localizedName finds no name in it.
QByteArray readEntry(const QString &path) {
    QFile file(path);
    // Desktop entries are small; a huge file is not one.
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
        return {};
    return file.readAll();
}

// The program of an Exec value: its first word, quotes and escapes undone, past `env` and its
// assignments.
QString execProgram(const QString &exec) {
    QStringList words;
    QString word;
    bool quoted = false, inWord = false;
    // Only the leading words matter, so splitting stops at sixteen; env with fifteen or more
    // assignments gives an empty result.
    for (qsizetype i = 0; i < exec.size() && words.size() < 16; ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == u'\\' && i + 1 < exec.size())
                word += exec[++i];
            else if (c == u'"')
                quoted = false;
            else
                word += c;
        } else if (c == u'"') {
            // The quote itself starts a word, so an empty pair of quotes still counts as one.
            // Quoted and bare parts that touch are joined: "/opt/My App"/run becomes /opt/My
            // App/run.
            quoted = inWord = true;
        } else if (c == u' ' || c == u'\t') {
            if (inWord)
                words << std::exchange(word, {});
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    qsizetype first = 0;
    if (!words.isEmpty() && QFileInfo(words[0]).fileName() == u"env"_s) {
        first = 1;
        // A word that starts with a slash is the program even if its path contains an equals sign,
        // as in env A=1 /opt/x=y/run.
        while (first < words.size() && words[first].contains(u'=') && !words[first].startsWith(u'/'))
            ++first;
    }
    return first < words.size() ? words[first] : QString();
}

// Programs that run other programs: their process tells nothing of the entry.
bool isLauncher(const QString &fileName) {
    // These must match the whole name, so shotwell is not taken for sh. The prefixes below also
    // cover names with a version, such as python3.12.
    static const QStringList exact{u"sh"_s,     u"bash"_s,     u"dash"_s,  u"zsh"_s,
                                   u"env"_s,    u"java"_s,     u"node"_s,  u"nodejs"_s,
                                   u"gjs"_s,    u"flatpak"_s,  u"snap"_s,  u"sudo"_s,
                                   u"pkexec"_s, u"xdg-open"_s, u"mono"_s,  u"busybox"_s};
    static const QStringList prefixes{u"python"_s, u"perl"_s, u"ruby"_s, u"wine"_s};
    return exact.contains(fileName) ||
           std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const QString &prefix) { return fileName.startsWith(prefix); });
}

// The Exec program as a path with its symbolic links resolved; empty when it is not found or
// is a launcher.
QString resolvedProgram(const QString &exec) {
    const QString program = execProgram(exec);
    if (program.isEmpty() || isLauncher(QFileInfo(program).fileName()))
        return {};
    // A bare name is searched in the PATH of this process. A relative path with a slash is
    // dropped, because the folder it starts from is not known.
    const QString path = program.contains(u'/')
                             ? (QDir::isAbsolutePath(program) ? program : QString())
                             : QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return {};
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // Checked again after resolving, since a command may be a link to a launcher, as snap's
    // commands are. Every such entry would otherwise seem to run the same program.
    if (canonical.isEmpty() || isLauncher(QFileInfo(canonical).fileName()))
        return {};
    return canonical;
}

// Every Name of an entry's main group, in any language.
QStringList allNames(const QHash<QString, QString> &values) {
    // All languages are collected because an application may write its title in another language
    // than the one asked for. The hash has no fixed order, so neither has this list.
    QStringList names;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if ((it.key() == u"Name"_s || it.key().startsWith(u"Name["_s)) && !it.value().isEmpty())
            names << it.value();
    }
    names.removeDuplicates();
    return names;
}

// Whether a window's title names the application: the name alone, or after a separator as
// applications end their titles ("Untitled 1 - LibreOffice Writer", "Page — Mozilla Firefox").
bool titleEndsWith(const QString &title, const QString &name) {
    if (title == name)
        return true;
    // Without a separator in front, the name "Code" would also fit the title "Barcode" if case
    // were ignored, or any title that merely ends in the same word.
    for (const QString &separator : {u" - "_s, u" \u2014 "_s, u" \u2013 "_s}) {
        if (title.endsWith(separator + name))
            return true;
    }
    return false;
}

} // namespace

DesktopEntryNames::DesktopEntryNames(QString procRoot)
    : m_procRoot(std::move(procRoot)) {}

QStringList DesktopEntryNames::applicationFolders() {
    QStringList folders;
    // Relative paths are not used, as they would depend on the working directory: here the default
    // takes their place, and in XDG_DATA_DIRS they are skipped.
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
    // A folder's time changes when an entry is added, removed or replaced by renaming. A missing
    // folder has an invalid time, which equals the earlier invalid one and so causes no rebuild.
    if (m_indexed && folders == m_folders && stamps == m_stamps)
        return;
    m_folders = folders;
    m_stamps = stamps;
    // The names were derived from the old entries and the lists by executable point into them, so
    // all three go at once.
    m_entries.clear();
    m_names.clear();
    m_byExecutable.clear();
    QStringList seen;
    for (const QString &folder : folders) {
        const QDir dir(folder);
        const QStringList files =
            dir.entryList({u"*.desktop"_s}, QDir::Files | QDir::Readable, QDir::Name);
        for (const QString &file : files) {
            // An entry of an earlier folder hides the same file name further down.
            if (seen.contains(file))
                continue;
            // Noted before the checks on Type and Hidden, so that an entry with Hidden=true in the
            // user's folder also removes the system's entry of the same file name.
            seen << file;
            const QString path = dir.filePath(file);
            const QHash<QString, QString> values = mainGroup(readEntry(path));
            if (values.value(u"Type"_s) != u"Application"_s ||
                values.value(u"Hidden"_s) == u"true"_s)
                continue;
            // sizeof counts the closing zero, hence the minus one: eight characters go, and
            // org.example.Editor.desktop becomes org.example.Editor. Entries with NoDisplay are
            // kept and only marked, since their windows need a name too.
            m_entries.append({path, file.chopped(int(sizeof(".desktop")) - 1),
                              values.value(u"StartupWMClass"_s),
                              resolvedProgram(values.value(u"Exec"_s)), allNames(values),
                              values.value(u"NoDisplay"_s) != u"true"_s});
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
            // An empty instance or class must be skipped, or it would equal the empty
            // startupWMClass of every entry that declares none.
            if (!w.isEmpty() && candidate.compare(w, cs) == 0)
                return true;
        }
        return false;
    };
    // The most telling match first: the declared WM class, then the file name, then the
    // last part of a reverse-domain file name (org.example.Editor).
    const Entry *found = nullptr;
    // Each pass goes through all entries before a weaker one starts, so a declared class in the
    // last folder beats a file name in the first. Within a pass the first entry in folder order
    // wins.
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
                // An entry that declares a class which did not match is not given a second chance
                // through its file name.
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

QString DesktopEntryNames::executableOf(qint64 pid) const {
    if (pid <= 0)
        return {};
    const QFileInfo link(m_procRoot + u'/' + QString::number(pid) + u"/exe"_s);
    QString target = link.symLinkTarget();
    if (target.isEmpty())
        return {};
    // An executable replaced by an upgrade while it runs.
    if (target.endsWith(u" (deleted)"_s))
        target.chop(int(sizeof(" (deleted)")) - 1);
    // The canonical path is empty when the file no longer exists. The link's own target is
    // returned then, so that an empty result still means that the process could not be read.
    const QString canonical = QFileInfo(target).canonicalFilePath();
    return canonical.isEmpty() ? target : canonical;
}

// Call refreshIndex first: the pointers returned, and those cached here, hold only until the next
// rebuild of m_entries. An empty list is cached as well.
QList<const DesktopEntryNames::Entry *>
DesktopEntryNames::entriesRunning(const QString &executable) {
    if (const auto known = m_byExecutable.constFind(executable); known != m_byExecutable.cend())
        return *known;
    const QFileInfo running(executable);
    QList<const Entry *> found;
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.program.isEmpty())
            continue;
        // Both paths have their links resolved, so they can be compared as text. The dot is part
        // of the test: beside soffice, soffice.bin fits but soffice2 does not.
        const QFileInfo program(entry.program);
        // A launcher script execs its binary beside it under a longer name (soffice.bin).
        if (entry.program == executable ||
            (program.absolutePath() == running.absolutePath() &&
             running.fileName().startsWith(program.fileName() + u'.')))
            found << &entry;
    }
    m_byExecutable.insert(executable, found);
    return found;
}

bool DesktopEntryNames::needsWindowTitle(qint64 pid) {
    const QString executable = executableOf(pid);
    if (executable.isEmpty())
        return false;
    refreshIndex();
    // False for no entry as well as for one, as a title could not change the answer in either
    // case.
    return entriesRunning(executable).size() > 1;
}

std::optional<QString> DesktopEntryNames::nameForProcess(qint64 pid, const QString &windowTitle,
                                                         const QString &language) {
    const QString executable = executableOf(pid);
    if (executable.isEmpty())
        return std::nullopt;
    refreshIndex();
    const QList<const Entry *> entries = entriesRunning(executable);
    if (entries.isEmpty())
        return std::nullopt;
    // The title is part of the key only when it can decide; otherwise each new title of a
    // single-entry program would add another copy of the same answer.
    const QString key = u"exe\n"_s + executable + u'\n' +
                        (entries.size() > 1 ? windowTitle : QString()) + u'\n' + language;
    if (const auto cached = m_names.constFind(key); cached != m_names.constEnd())
        return *cached;

    const Entry *found = entries.size() == 1 ? entries.first() : nullptr;
    if (!found && !windowTitle.isEmpty()) {
        // The longest name that the title ends with: "LibreOffice Writer" over "Writer".
        qsizetype longest = 0;
        for (const Entry *entry : entries) {
            for (const QString &name : entry->names) {
                // The title "a - Foo - Bar" fits both "Bar" and "Foo - Bar", and the longer one is
                // taken. Between names of equal length the earlier entry stays.
                if (name.size() > longest && titleEndsWith(windowTitle, name)) {
                    longest = name.size();
                    found = entry;
                }
            }
        }
    }
    if (!found) {
        // Reached when several entries run the program and no title settled it. With none or more
        // than one shown in menus the choice stays open, and the absent name is cached.
        const auto shown = std::count_if(entries.begin(), entries.end(),
                                         [](const Entry *entry) { return entry->shown; });
        if (shown == 1)
            found = *std::find_if(entries.begin(), entries.end(),
                                  [](const Entry *entry) { return entry->shown; });
    }
    const std::optional<QString> name =
        found ? localizedName(readEntry(found->path), language) : std::nullopt;
    // Titles change with every document and page: keep the cache small.
    if (m_names.size() > 512)
        m_names.clear();
    // Inserted after the clearing, so this answer survives it. The clearing also drops the answers
    // of nameFor, which are then simply looked up again.
    m_names.insert(key, name);
    return name;
}
