#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The page's files as built into the binary (resources under :/page), each with its type, its
// entity tag and, where one was built, its gzip-compressed form. Loaded once.
class PageFiles {
public:
    struct File {
        QByteArray body;
        QByteArray gzipped; // empty when there is none
        QByteArray contentType;
        QByteArray etag; // quoted, as it goes into the header
    };

    // Reads every file under root (":/page" for the built-in page).
    explicit PageFiles(const QString &root = QStringLiteral(":/page"));

    // The file at a request path ("/" is "/index.html"); nullptr for anything else.
    const File *find(const QString &path) const;
    qsizetype count() const { return m_files.size(); }

private:
    QHash<QString, File> m_files; // by path, "/index.html"
};
