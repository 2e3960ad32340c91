/*
 * Streams a translation file once into an ordered list and a hash that hold the same pairs. load
 * passes a file's bytes to parse, which walks the contexts and has readMessage consume one message
 * at a time. Both methods replace the earlier contents, and a failure leaves the table empty.
 */
#include "StringTable.h"

#include <QFile>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;

namespace {

struct Message {
    QString source;
    QString translation;
    bool hasSource = false;
    bool finished = true;
};

Message readMessage(QXmlStreamReader &xml) {
    Message message;
    // Ends at the closing message tag, provided each branch consumes its whole child element;
    // otherwise the caller's loop would lose its depth.
    while (xml.readNextStartElement()) {
        if (xml.name() == "source"_L1) {
            message.source = xml.readElementText(QXmlStreamReader::SkipChildElements);
            message.hasSource = true;
        } else if (xml.name() == "translation"_L1) {
            const auto type = xml.attributes().value("type"_L1);
            message.finished =
                type != "unfinished"_L1 && type != "obsolete"_L1 && type != "vanished"_L1;
            // Plural forms (<numerusform>) are not used; such a message reads as empty and is left
            // out rather than spoiling the whole file.
            message.translation = xml.readElementText(QXmlStreamReader::SkipChildElements);
        } else {
            xml.skipCurrentElement();
        }
    }
    return message;
}

} // namespace

bool StringTable::parse(const QByteArray &data) {
    m_entries.clear();
    m_map.clear();

    QXmlStreamReader xml(data);
    if (!xml.readNextStartElement() || xml.name() != "TS"_L1) {
        return false;
    }
    while (xml.readNextStartElement()) {
        if (xml.name() != "context"_L1) {
            xml.skipCurrentElement();
            continue;
        }
        // Starts false for each context, so messages placed before the name are skipped.
        bool ours = false;
        while (xml.readNextStartElement()) {
            if (xml.name() == "name"_L1) {
                ours = xml.readElementText() == "Localizable"_L1;
            } else if (xml.name() == "message"_L1 && ours) {
                const Message message = readMessage(xml);
                // The first usable duplicate wins: for A→x, then A→y, both containers keep only x.
                if (message.hasSource && message.finished && !message.translation.isEmpty() &&
                    !m_map.contains(message.source)) {
                    m_entries.append({message.source, message.translation});
                    m_map.insert(message.source, message.translation);
                }
            } else {
                xml.skipCurrentElement();
            }
        }
    }
    // The loops also stop on malformed XML, so entries gathered before the error must be discarded
    // here.
    if (xml.hasError()) {
        m_entries.clear();
        m_map.clear();
        return false;
    }
    // True even if no message qualified.
    return true;
}

bool StringTable::load(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_entries.clear();
        m_map.clear();
        return false;
    }
    return parse(file.readAll());
}
