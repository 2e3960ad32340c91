#include "AutostartEntry.h"

#include "L10n.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

using namespace Qt::StringLiterals;

AutostartEntry::AutostartEntry(QString program, QStringList arguments, QObject *parent)
    : QObject(parent)
    , m_program(std::move(program))
    , m_arguments(std::move(arguments)) {
    // At login the session starts in another folder: a file store named relative to where this
    // start was made would be another store then.
    for (qsizetype i = 0; i + 1 < m_arguments.size(); ++i) {
        QString &value = m_arguments[i + 1];
        if (m_arguments[i] == u"--keystore"_s && value.startsWith(u"file:"_s) &&
            value.size() > 5 && QDir::isRelativePath(value.mid(5)))
            value = u"file:"_s + QDir::cleanPath(QDir::current().absoluteFilePath(value.mid(5)));
    }
    moveEarlierEntry();
}

namespace {

QString autostartFolder() {
    // XDG: a relative XDG_CONFIG_HOME is invalid and ignored.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + u"/.config"_s;
    return base + u"/autostart/"_s;
}

} // namespace

QString AutostartEntry::path() {
    // The application's own id, as its desktop entry: desktops match the two by file name.
    return autostartFolder() + u"com.lanternpost.Quillcast.desktop"_s;
}

QString AutostartEntry::earlierPath() {
    return autostartFolder() + u"quillcast.desktop"_s;
}

void AutostartEntry::moveEarlierEntry() {
    // Entries written before the rename keep what they hold, a desktop's Hidden=true included.
    const QString earlier = earlierPath();
    const QFileInfo info(earlier);
    if (!info.exists() && !info.isSymLink())
        return;
    if (QFileInfo::exists(path()) || QFileInfo(path()).isSymLink())
        QFile::remove(earlier);
    else
        QFile::rename(earlier, path());
}

bool AutostartEntry::isEnabled() const {
    const QString file = path();
    if (!QFileInfo::exists(file))
        return false;
    // A desktop that switched the entry off writes Hidden=true rather than deleting it.
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : in.readAll().split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed == "Hidden=true" || trimmed == "X-GNOME-Autostart-enabled=false")
            return false;
    }
    return true;
}

QString AutostartEntry::quoteExecArgument(const QString &argument) {
    // Reserved characters need the argument quoted. Inside quotes ", `, $ and \ take a
    // backslash, and the file's string escaping doubles every backslash once more. % starts a
    // field code and is doubled.
    static const QString reserved = u" \t\n\"'\\><~|&;$*?#()`"_s;
    QString escaped;
    bool quote = argument.isEmpty();
    for (const QChar c : argument) {
        if (reserved.contains(c))
            quote = true;
        if (c == u'\\')
            escaped += u"\\\\\\\\"_s;
        else if (c == u'"' || c == u'`' || c == u'$')
            escaped += u"\\\\"_s + c;
        else if (c == u'%')
            escaped += u"%%"_s;
        else if (c == u'\n')
            escaped += u"\\n"_s;
        else
            escaped += c;
    }
    return quote ? QString(u'"' + escaped + u'"') : escaped;
}

QByteArray AutostartEntry::contents() const {
    QStringList exec{quoteExecArgument(m_program)};
    for (const QString &argument : m_arguments)
        exec.append(quoteExecArgument(argument));
    QString text = u"[Desktop Entry]\n"
                   u"Type=Application\n"
                   u"Name=Quillcast\n"
                   u"Comment=Dictation from the phone, typed at the cursor\n"
                   u"Icon=com.lanternpost.Quillcast\n"_s;
    text += u"Exec="_s + exec.join(u' ') + u'\n';
    text += u"Terminal=false\n"
            u"X-GNOME-Autostart-enabled=true\n"_s;
    return text.toUtf8();
}

QString AutostartEntry::setEnabled(bool enabled) {
    const QString file = path();
    QString error;
    if (enabled) {
        if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
            error = QFileInfo(file).absolutePath();
        } else {
            QSaveFile out(file);
            if (!out.open(QIODevice::WriteOnly) || out.write(contents()) < 0 || !out.commit())
                error = out.errorString();
        }
    } else if (QFileInfo::exists(file) || QFileInfo(file).isSymLink()) {
        QFile entry(file);
        if (!entry.remove())
            error = entry.errorString();
    }
    Q_EMIT enabledChanged(isEnabled());
    return error.isEmpty() ? QString() : L10n::text(u"无法更改登录时启动的设置：%@"_s, {error});
}
