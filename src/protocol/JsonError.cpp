/*
 * Gives the user one general sentence that leaves out detail().
 */
#include "JsonError.h"

#include "L10n.h"

using namespace Qt::StringLiterals;

QString JsonError::localizedDescription() const {
    return L10n::text(u"数据格式不正确，无法读取"_s);
}
