/*
 * Formats the version line in the interface language from two strings compiled into the program.
 */
#include "L10n.h"

#include "AppVersionConfig.h"

using namespace Qt::StringLiterals;

namespace AppVersion {

QString text(const QString &shortVersion, const QString &build) {
    const QString dash = u"—"_s;
    // The values fill the %@ placeholders by position, so a translation must keep the version
    // before the build.
    return L10n::text(u"版本 %@（构建 %@）"_s, {shortVersion.isEmpty() ? dash : shortVersion,
                                                build.isEmpty() ? dash : build});
}

QString text() {
    return text(shortVersion(), buildNumber());
}

QString shortVersion() {
    return QString::fromUtf8(QUILLCAST_SHORT_VERSION);
}

QString buildNumber() {
    return QString::fromUtf8(QUILLCAST_BUILD_NUMBER);
}

} // namespace AppVersion
