/*
 * Gives the link error its user-facing text through L10n.
 */
#include "LinkError.h"

#include "L10n.h"

using namespace Qt::StringLiterals;

QString LinkError::localizedDescription() const {
    return L10n::text(u"正在等待附近的 Mac；请保持两端 Wi-Fi、蓝牙开启，无需连接路由器。"_s);
}
