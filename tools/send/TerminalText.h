#pragma once

#include <QString>

// Words that came from a receiver (receipts, rejections, names it announces), as they may go
// to a terminal: control characters shown escaped, so that nobody on the network can move the
// cursor, retitle the window, clear the screen or turn the line around. C0 but the line feed,
// and DEL, become \xHH; C1 and the bidirectional embeddings, overrides and isolates become
// \uHHHH. Everything else stays as it is.
QString terminalSafe(const QString &text);
