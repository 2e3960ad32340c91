#pragma once

// The window and the tray menu on a model of fakes, for the view tests.

#include "AutostartEntry.h"
#include "FakeDefaults.h"
#include "FakeDesktop.h"
#include "FakeListener.h"
#include "FakeScheduler.h"
#include "FakeSecretStore.h"
#include "FakeSecureRandom.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "MenuContent.h"
#include "PairingRecords.h"
#include "PairingVault.h"
#include "PageLink.h"
#include "PeerLink.h"
#include "ReceiverModel.h"
#include "ReceiverView.h"
#include "TextInjector.h"
#include "TrayApplication.h"

#include <QCoreApplication>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>

#include <memory>

// Phones remembered from the start when
// given. The model starts in manual mode unless told otherwise, so texts collect in the list.
struct Rig {
    FakeDefaults defaults;
    FakeDesktop desktop;
    FakeScheduler scheduler;
    FakeSecretStore store;
    FakeSecureRandom random;
    FakeListenerFactory listeners;
    TextInjector injector{desktop.workspace, desktop.accessibility, desktop.secureInput,
                          desktop.keyEvents, desktop.pasteboard,    scheduler};
    std::unique_ptr<ReceiverModel> model;
    std::unique_ptr<LanguageSettings> language;
    QTemporaryDir config;
    std::unique_ptr<AutostartEntry> autostart;
    std::unique_ptr<PageLink> page;
    std::unique_ptr<TrayApplication> app;

    // withAutostart: the switch for starting at login too (an entry in a folder of its own);
    // withPage: the phone page served on loopback, its panel in the window (pageTls: over https,
    // with its certificate's fingerprint).
    explicit Rig(const QStringList &phones = {}, const QString &languageCode = QStringLiteral("zh-Hans"),
                 bool withAutostart = false, bool withPage = false, bool pageTls = false) {
        defaults.values.insert(LanguageSettings::key, languageCode);
        L10n::setDefaults(&defaults);
        if (!phones.isEmpty()) {
            PairingRecords records = PairingRecords::makeNew();
            for (const QString &name : phones)
                records.remember(RememberedDevice{QUuid::createUuid(), name,
                                                  QStringLiteral("dG9rZW4tdG9rZW4tdG9rZW4tdG9rZW4tdG9rZW4tMDA=")});
            store.items.insert(
                FakeSecretStore::key({PairingVault::service, QStringLiteral("receiver")}),
                {records.encode(), SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly});
        }
        model = std::make_unique<ReceiverModel>(QStringLiteral("desk"), store, random, listeners, scheduler,
                                                injector, desktop.pasteboard);
        model->setAutomaticInput(false);
        language = std::make_unique<LanguageSettings>(defaults);
        if (withAutostart) {
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
            autostart = std::make_unique<AutostartEntry>(QStringLiteral("quillcast"), QStringList{});
        }
        if (withPage) {
            page = std::make_unique<PageLink>(
                model->link(), [](const Packet &, PeerLink::InputReply reply) { reply({true, {}}); },
                PageLink::Options{.certificate = pageTls ? PageCertificate::generate(QStringLiteral("desk"))
                                                         : std::nullopt});
            if (page->start())
                page->setHost(QStringLiteral("desk-of-anna-with-a-long-name.local"), true);
        }
        app = std::make_unique<TrayApplication>(
            *model, *language, autostart.get(),
            TrayApplication::Options{.useTray = false, .page = page.get()});
        settle();
    }
    ~Rig() {
        app.reset();
        page.reset();
        autostart.reset();
        model.reset();
        L10n::setDefaults(nullptr);
    }

    ReceiverView &view() const { return *app->view(); }
    MenuContent &menu() const { return *app->menuContent(); }
    // Lets the views draw what changed (they do so once per turn of the event loop).
    static void settle() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    void receive(const QString &text) {
        model->receive(Packet{.kind = Packet::Kind::transcript, .text = text}, [](DeliveryOutcome) {});
        settle();
    }
    QStringList forgetItems() const {
        QStringList titles;
        for (QAction *action : view().rememberedMenu()->actions())
            titles.append(action->text());
        return titles;
    }
};

