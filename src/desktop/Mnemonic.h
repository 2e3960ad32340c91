#pragma once

#include <QChar>
#include <QString>

namespace Mnemonic {
// text with Alt+letter as its keyboard shortcut (letter: A to Z), an & of the text kept as it
// is: on that letter where a word starts, else on the letter anywhere, else after the text; in
// Chinese texts always after it, as Chinese desktops write it: "复制文字(&C)".
QString withLetter(QString text, QChar letter);
// What the user reads: the text without its mark (and without "(&C)"), && as &.
QString readable(const QString &text);
} // namespace Mnemonic
