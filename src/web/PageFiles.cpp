/*
 * Reads a tree of files into memory once, then answers lookups by request path. The constructor
 * builds each entry in full, so find() is a plain hash lookup, and the pointers it returns stay
 * good because no later method inserts.
 */
#include "PageFiles.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>

using namespace Qt::StringLiterals;

namespace {

QByteArray contentTypeOf(const QString &name) {
    if (name.endsWith(u".html"_s))
        return "text/html; charset=utf-8"_ba;
    if (name.endsWith(u".js"_s))
        return "text/javascript; charset=utf-8"_ba;
    if (name.endsWith(u".css"_s))
        return "text/css; charset=utf-8"_ba;
    if (name.endsWith(u".svg"_s))
        return "image/svg+xml"_ba;
    if (name.endsWith(u".png"_s))
        return "image/png"_ba;
    if (name.endsWith(u".ico"_s))
        return "image/x-icon"_ba;
    if (name.endsWith(u".webmanifest"_s))
        return "application/manifest+json"_ba;
    if (name.endsWith(u".json"_s))
        return "application/json"_ba;
    return "application/octet-stream"_ba;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

PageFiles::PageFiles(const QString &root) {
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A compressed copy is no entry of its own; it is read below, beside its plain file.
        if (path.endsWith(u".gz"_s))
            continue;
        File file;
        file.body = readAll(path);
        file.gzipped = readAll(path + u".gz"_s);
        file.contentType = contentTypeOf(path);
        // The tag comes from the uncompressed body and keeps 32 hex digits, half of the hash.
        file.etag =
            '"' + QCryptographicHash::hash(file.body, QCryptographicHash::Sha256).toHex().left(32) +
            '"';
        // Cutting off root leaves the leading slash, ":/page/app.js" becoming "/app.js", so root
        // must not end in one.
        m_files.insert(path.mid(root.size()), std::move(file));
    }
}

const PageFiles::File *PageFiles::find(const QString &path) const {
    const auto it = m_files.constFind(path == u"/"_s ? u"/index.html"_s : path);
    return it == m_files.cend() ? nullptr : &*it;
}
