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

// The receiver's store for --keystore CHOICE. Under "auto" the store is decided by what the
// stores hold, with the setting "pairingStore" ("secret-service" or "file", the store that held
// the records last time) only to wait for a Secret Service that starts after us:
//   - the Secret Service answers: it holds records and the file none: the Secret Service;
//     the file holds records and it none: they move there once (the file is removed); both
//     hold records: the Secret Service wins, the file's are merged into it and the file is
//     removed, and the notice says so once; it cannot say what it holds (locked) while the
//     file holds records: the file for now; neither: the Secret Service;
//   - it does not answer: remembered "secret-service": waited for a moment, then the file if
//     that holds records, else the Secret Service all the same (the vault fails and says so;
//     no second identity is made in a file); otherwise the file.
// The caller holds the claim on both stores (SingleInstance) before this reads or moves
// anything. Other choices are makeSecretStore's and remember nothing.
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

// The records of the Secret Service with the file's taken in: the file's devices that the
// service does not know, the service's identity. No data when either is not pairing records.
struct MergedRecords {
    std::optional<QByteArray> data;
    int added = 0;            // devices taken from the file
    bool sameIdentity = true; // both were the same receiver (its phones know it as before)
};
MergedRecords mergePairingRecords(const QByteArray &service, const QByteArray &file);

struct StoreServices {
    // The Secret Service answers (SecretServiceStore::probe), asked again while waiting for it.
    std::function<std::int32_t()> probe;
    std::function<std::unique_ptr<SecretStore>()> makeService;
    std::function<std::unique_ptr<SecretStore>(const QString &folder)> makeFile;
    // Removes the item of query from a store made by makeFile; returns the file it was in.
    std::function<QString(SecretStore &file, const SecretStore::Query &query)> removeFromFile;
    std::function<MergedRecords(const QByteArray &service, const QByteArray &file)> merge;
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
