#pragma once

#include "EntryMethod.h"

#include <QString>
#include <QStringList>

// The receiver's command line, read without Qt's parser texts (which are English only) and
// without its habit of exiting by itself.
struct CommandLine {
    enum class Action { run, help, version, usageError };

    Action action = Action::run;
    QString error; // usageError: what is wrong, in the interface language

    bool headless = false;
    bool jsonl = false;
    QString keystore = QStringLiteral("auto");
    quint16 port = 0; // 0: any free port
    bool advertise = true;
    bool web = true;      // --no-web: no phone page
    quint16 webPort = 0;  // 0: the port kept from the first start
    bool webTls = false;  // --web-tls: the page over https, with a certificate of its own
    bool exitOnEof = false;
    bool hidden = false; // the window: start in the tray
    EntryMethod entry = EntryMethod::automatic;

    // arguments without the program name.
    static CommandLine parse(const QStringList &arguments);
    // The help text, in the interface language, ending with a line feed.
    static QString helpText();
    // "quillcast 0.1.0 (build 84)"; the build part only when there is a build number.
    static QString versionLine();
    // The line after a usage error: where to read the usage.
    static QString usageHint();
};
