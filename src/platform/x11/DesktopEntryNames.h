#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// Application names from the freedesktop desktop entries ($XDG_DATA_HOME/applications, then
// each of $XDG_DATA_DIRS/applications): the entry whose StartupWMClass, or else whose file
// name, matches a window's WM_CLASS gives its Name in the interface language.
class DesktopEntryNames {
public:
    // The name for a window of WM_CLASS (instance, className) in language ("en", "zh-Hans"
    // or a locale name such as "de_DE"); absent when no entry matches.
    std::optional<QString> nameFor(const QString &instance, const QString &className,
                                   const QString &language);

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
    };
    void refreshIndex();

    QStringList m_folders;
    QList<QDateTime> m_stamps;
    QList<Entry> m_entries;
    bool m_indexed = false;
    // Names already looked up (instance, class, language), until the folders change.
    QHash<QString, std::optional<QString>> m_names;
};
