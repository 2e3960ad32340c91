#pragma once

#include <QByteArrayView>
#include <QString>

// A name the user recognises for a browser, from its User-Agent: "Safari · iPhone",
// "Chrome · Android". Shown as plain text; never longer than a few words.
QString browserName(QByteArrayView userAgent);
