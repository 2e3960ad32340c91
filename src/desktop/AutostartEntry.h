#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The user's autostart entry, $XDG_CONFIG_HOME/autostart/quillcast.desktop: present (and not
// hidden) means the receiver starts at login, in the tray, with the command line given here.
class AutostartEntry : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ isEnabled NOTIFY enabledChanged)
public:
    // program and arguments form the entry's Exec line.
    AutostartEntry(QString program, QStringList arguments, QObject *parent = nullptr);

    // $XDG_CONFIG_HOME/autostart/quillcast.desktop, else ~/.config/autostart/quillcast.desktop.
    static QString path();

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
    QString m_program;
    QStringList m_arguments;
};
