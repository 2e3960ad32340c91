#pragma once

#include <QString>
#include <QUuid>

// A text that reached the receiver: the id of the packet that brought it and the text exactly
// as received.
struct ReceivedText {
    QUuid id;
    QString text;
    friend bool operator==(const ReceivedText &, const ReceivedText &) = default;
};
