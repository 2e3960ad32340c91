#pragma once

#include "SecretStore.h"
#include "UserFacingError.h"

#include <QString>

#include <memory>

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
