#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The user's autostart entry, $XDG_CONFIG_HOME/autostart/com.lanternpost.Quillcast.desktop:
// present (and not hidden) means the receiver starts at login, in the tray, with the command
// line given here.
class AutostartEntry : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ isEnabled NOTIFY enabledChanged)
public:
    // program and arguments form the entry's Exec line. An entry of the earlier name is moved
    // to the current one.
    AutostartEntry(QString program, QStringList arguments, QObject *parent = nullptr);

    // In $XDG_CONFIG_HOME/autostart/, else ~/.config/autostart/.
    static QString path();
    // quillcast.desktop, the name of entries written by earlier versions.
    static QString earlierPath();

    bool isEnabled() const;
    // Writes or removes the entry; the reason (in the interface language) when that failed.
    // Emits enabledChanged either way, so that every switch shows the state on disk.
    QString setEnabled(bool enabled);

    // The entry as written: Exec quoted as desktop entries require, so that no argument can
    // split into two or expand a field code.
    QByteArray contents() const;
    static QString quoteExecArgument(const QString &argument);

Q_SIGNALS:
    void enabledChanged(bool enabled);

private:
    static void moveEarlierEntry();

    QString m_program;
    QStringList m_arguments;
};
