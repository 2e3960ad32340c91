#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// Application names from the freedesktop desktop entries ($XDG_DATA_HOME/applications, then
// each of $XDG_DATA_DIRS/applications): the entry whose StartupWMClass, or else whose file
// name, matches a window's WM_CLASS gives its Name in the interface language; where no window
// class is known (Wayland), the entry whose Exec program is the process's executable.
class DesktopEntryNames {
public:
    // procRoot stands in for /proc (tests).
    explicit DesktopEntryNames(QString procRoot = QStringLiteral("/proc"));

    // The name for a window of WM_CLASS (instance, className) in language ("en", "zh-Hans"
    // or a locale name such as "de_DE"); absent when no entry matches.
    std::optional<QString> nameFor(const QString &instance, const QString &className,
                                   const QString &language);

    // The name for the process pid, told by its executable (/proc/PID/exe): the entries whose
    // Exec program, found through PATH and symbolic links, is that executable or a launcher
    // beside it (LibreOffice's soffice beside soffice.bin). Among several (Writer, Calc, ...
    // all run soffice), the one whose Name windowTitle is or ends with (" - Name"); else the
    // only one shown in menus. Absent when that tells none.
    std::optional<QString> nameForProcess(qint64 pid, const QString &windowTitle,
                                          const QString &language);
    // Whether several entries run the executable of pid, so that only a window title can
    // tell them apart.
    bool needsWindowTitle(qint64 pid);
    // The executable of pid with its symbolic links resolved; empty when it cannot be read.
    QString executableOf(qint64 pid) const;

    // The folders searched, first one winning, as the environment gives them now.
    static QStringList applicationFolders();
    // The Name of one entry's text for language, or absent when it has none.
    static std::optional<QString> localizedName(const QByteArray &entryText,
                                                const QString &language);

private:
    struct Entry {
        QString path;
        QString fileId; // file name without ".desktop"
        QString startupWMClass;
        QString program; // the Exec program, resolved; empty when not found or a launcher
        QStringList names; // Name in every language, for window titles
        bool shown = true; // not NoDisplay
    };
    void refreshIndex();
    QList<const Entry *> entriesRunning(const QString &executable);

    QString m_procRoot;

    QStringList m_folders;
    QList<QDateTime> m_stamps;
    QList<Entry> m_entries;
    bool m_indexed = false;
    // Names already looked up (instance, class, language), until the folders change.
    QHash<QString, std::optional<QString>> m_names;
    QHash<QString, QList<const Entry *>> m_byExecutable;
};
