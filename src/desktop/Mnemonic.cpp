/*
 * Marks a label's shortcut letter with a single & and strips that mark again; the label's own
 * ampersands travel doubled in between.
 */
#include "Mnemonic.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace Mnemonic {

QString withLetter(QString text, QChar letter) {
    // Must precede the insertion below, or the mark itself would be doubled.
    text.replace(u'&', u"&&"_s);
    const QChar upper = letter.toUpper();
    // A Chinese text marks its letter after it, also where a Latin word in it has the letter
    // ("显示 Quillcast(&S)", never "显示 Quillca&st").
    const bool chinese = std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.script() == QChar::Script_Han;
    });
    if (chinese)
        return text + u"(&"_s + upper + u')';
    qsizetype at = -1;
    for (qsizetype i = 0; i < text.size() && at < 0; ++i)
        if (text.at(i).toUpper() == upper && (i == 0 || !text.at(i - 1).isLetterOrNumber()))
            at = i;
    // No word starts with the letter: "Received" with V becomes "Recei&ved".
    if (at < 0)
        at = text.indexOf(letter, 0, Qt::CaseInsensitive);
    if (at < 0)
        return text + u"(&"_s + upper + u')';
    text.insert(at, u'&');
    return text;
}

QString readable(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Only a group ending the text counts: in "复制文字(&C)", i is 4 and the size 8. The size test
        // also keeps the look-ahead in range.
        if (c == u'(' && i + 4 == text.size() && text.at(i + 1) == u'&' &&
            text.at(i + 2).isLetter() && text.at(i + 3) == u')') {
            break;
        }
        // Taking the next character unexamined turns && into one &; a lone & at the end stays.
        if (c == u'&' && i + 1 < text.size()) {
            out += text.at(++i);
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace Mnemonic
