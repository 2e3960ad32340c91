#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// One language's table, read from a Qt Linguist file (context "Localizable": <source> is the
// Chinese source text, <translation> its translation). Entries keep the order of the file so
// that re-translation is deterministic.
class StringTable {
public:
    struct Entry {
        QString source;
        QString translation;
    };

    // Parses the XML of a .ts file. A message without a finished, non-empty translation is
    // left out, so its lookups fall back to the source text. Returns false (and an empty
    // table) when the document is not well-formed.
    bool parse(const QByteArray &xml);

    // Reads and parses a file or Qt resource path.
    bool load(const QString &path);

    const QList<Entry> &entries() const { return m_entries; }
    const QHash<QString, QString> &map() const { return m_map; }
    bool isEmpty() const { return m_entries.isEmpty(); }

private:
    QList<Entry> m_entries;
    QHash<QString, QString> m_map;
};
