/*
 * Reads at most 64 KiB of /etc/machine-info and unquotes its first PRETTY_HOSTNAME line; an
 * unreadable file or a blank value leads to the system's host name.
 */
#include "HostName.h"

#include <QFile>
#include <QSysInfo>

QString prettyHostName(const QByteArray &machineInfo) {
    for (QByteArray line : machineInfo.split('\n')) {
        line = line.trimmed();
        if (!line.startsWith("PRETTY_HOSTNAME="))
            continue;
        // sizeof counts the terminating NUL, hence the -1.
        QByteArray value = line.mid(int(sizeof("PRETTY_HOSTNAME=") - 1));
        QByteArray out;
        // Unquote the way a shell would for the simple forms that hostnamectl writes.
        char quote = 0;
        // "Lab \"A\"" in double quotes gives Lab "A"; inside single quotes a backslash is kept as
        // it is.
        for (qsizetype i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
                out.append(value[++i]);
            } else {
                out.append(c);
            }
        }
        return QString::fromUtf8(out).trimmed();
    }
    return {};
}

QString hostDisplayName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (file.open(QIODevice::ReadOnly)) {
        const QString pretty = prettyHostName(file.read(64 * 1024));
        if (!pretty.isEmpty())
            return pretty;
    }
    return QSysInfo::machineHostName().trimmed();
}
