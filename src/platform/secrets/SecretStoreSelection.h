#pragma once

#include "SecretStore.h"
#include "UserFacingError.h"

#include <QString>

#include <functional>
#include <memory>

class Defaults;

// A --keystore value that names no store.
class KeystoreChoiceError : public UserFacingError {
public:
    explicit KeystoreChoiceError(QString choice)
        : m_choice(std::move(choice)) {}
    const QString &choice() const { return m_choice; }
    QString localizedDescription() const override;

private:
    QString m_choice;
};

// The folder of the file store when none is given: $XDG_STATE_HOME/quillcast, else
// ~/.local/state/quillcast.
QString defaultFileStoreFolder();

// The store for --keystore CHOICE:
//   "auto"            the Secret Service when one answers and has a default collection (the
//                     login keyring), else the file store in
//                     defaultFileStoreFolder(); then *notice says where the records go and why,
//                     for the caller to print once on standard error;
//   "secret-service"  the Secret Service, whether it answers now or not;
//   "file:PATH"       the file store in the folder PATH, taken as it stands.
// Throws KeystoreChoiceError for anything else. *notice is empty unless auto fell back.
std::unique_ptr<SecretStore> makeSecretStore(const QString &choice, QString *notice);

// The receiver's store, for --keystore CHOICE, remembering under "auto" which store holds its
// records (the setting "pairingStore": "secret-service" or "file"), so that a start without a
// Secret Service does not make a second identity in the file, nor one with it a second in the
// Secret Service:
//   - remembered "secret-service": the Secret Service, also while it cannot be reached (then
//     the vault fails to open and says so; no records are made elsewhere);
//   - remembered "file", or nothing remembered: when the Secret Service answers and holds no
//     records while the file does, the records move there once (the file is removed) and the
//     Secret Service is remembered; else as makeSecretStore("auto").
// Other choices are makeSecretStore's and remember nothing.
struct StoreChoice {
    enum class Kind { secretService, file };
    std::unique_ptr<SecretStore> store;
    Kind kind = Kind::secretService;
    QString folder;   // the file store's folder
    QString notice;   // a line to print once on standard error, or empty
    bool remember = false; // auto: call rememberStore once the records are open

    // The store in words.
    QString name() const;
};

struct StoreServices {
    // The Secret Service answers (SecretServiceStore::probe), asked again while waiting for it.
    std::function<std::int32_t()> probe;
    std::function<std::unique_ptr<SecretStore>()> makeService;
    std::function<std::unique_ptr<SecretStore>(const QString &folder)> makeFile;
    // Removes the item of query from a store made by makeFile; returns the file it was in.
    std::function<QString(SecretStore &file, const SecretStore::Query &query)> removeFromFile;
    // How long a remembered Secret Service is waited for at start (it may start after us).
    int waitMs = 5000;
    int waitStepMs = 500;
};

StoreChoice chooseSecretStore(const QString &choice, Defaults &settings,
                              const SecretStore::Query &query, const StoreServices &services);
// The real services: libsecret and the file store.
StoreServices realStoreServices();
// Writes the remembered store for a choice made by chooseSecretStore.
void rememberStore(const StoreChoice &choice, Defaults &settings);

inline const QString pairingStoreSetting = QStringLiteral("pairingStore");
