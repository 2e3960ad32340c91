/*
 * Starts the Qt test target with accessibility forced on and the xcb platform plugin, so it runs
 * as an X11 client.
 */
#include "TargetProcess.h"

using namespace Qt::StringLiterals;

namespace e2e {

bool QtTarget::start(int readyTimeoutMs) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_s, u"1"_s);
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    return TargetProcess::start(QStringLiteral(QC_X11_TARGET), {}, env, readyTimeoutMs);
}

} // namespace e2e
