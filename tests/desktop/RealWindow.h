#pragma once

// The windowed application on the real composition root: the TLS-PSK listener on loopback
// (no DNS-SD), the file store in a temporary folder, the phone page served with its panel in
// the window, no desktop to type into; and a phone of the tests that pairs and sends through
// the real link.

#include "AutostartEntry.h"
#include "FakeDefaults.h"
#include "ReceiverProcess.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "PeerLink.h"
#include "TrayApplication.h"
#include "ReceiverApp.h"
#include "ReceiverModel.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

struct RealWindow {
    QTemporaryDir home;
    FakeDefaults defaults;
    std::unique_ptr<ReceiverApp> receiver;
    std::unique_ptr<LanguageSettings> language;
    std::unique_ptr<AutostartEntry> autostart;
    std::unique_ptr<TrayApplication> app;

    explicit RealWindow(const QString &languageCode) {
        defaults.values.insert(LanguageSettings::key, languageCode);
        L10n::setDefaults(&defaults);
        ReceiverApp::Options options;
        options.keystore = QStringLiteral("file:") + home.path() + QStringLiteral("/store");
        options.advertise = false;
        options.desktop = false;
        QString notice;
        receiver = std::make_unique<ReceiverApp>(options, &notice);
        language = std::make_unique<LanguageSettings>(defaults);
        // The autostart entry of a configuration folder of our own.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
        autostart = std::make_unique<AutostartEntry>(QStringLiteral("quillcast"), QStringList{});
        app = std::make_unique<TrayApplication>(receiver->model(), *language, autostart.get(),
                                                TrayApplication::Options{.useTray = false, .page = receiver->page()});
    }
    ~RealWindow() {
        app.reset();
        autostart.reset();
        receiver.reset();
        L10n::setDefaults(nullptr);
    }

    PeerLink &link() const { return receiver->model().link(); }
    // The port, once the listener listens.
    quint16 waitForPort() const {
        for (int i = 0; i < 200 && link().listenerPort() == 0; ++i) {
            QSignalSpy ready(&link(), &PeerLink::listenerReady);
            ready.wait(25);
        }
        return link().listenerPort();
    }
    static void settle() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
};
