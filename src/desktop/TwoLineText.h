#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace TwoLineText {
// The lines in which text is shown at most maximumLines high and width pixels wide: wrapped
// to the width, each line break of the text starting a line of its own; the last line holds
// the rest, its breaks drawn as ↵, cut with an ellipsis where it does not fit.
QStringList lines(const QString &text, const QFont &font, int width, int maximumLines = 2);
} // namespace TwoLineText
