#pragma once

#include "Packet.h"
#include "PairingRecords.h"
#include "ReceiverFinder.h"
#include "SendRequest.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class PairingVault;
class SecretStore;
class SecureRandom;

// Carries out one request of quillcast-send and answers its exit code. Results go to out, one
// line each; errors and notices to err.
class Sender {
public:
    using Output = std::function<void(const QString &line)>;

    Sender(SendRequest request, Output out, Output err);
    ~Sender();

    int run();

private:
    struct Target {
        QString host;
        quint16 port = 0;
        std::optional<QUuid> identity; // known before the welcome
        QString name;
    };

    int list();
    int pair();
    int send();
    bool openVault();
    // The receiver to pair with: the address given, or the one found with DNS-SD.
    std::optional<Target> pairingTarget(int *exitCode);
    // The remembered receiver to send to, and where to reach it.
    std::optional<Target> sendingTarget(RememberedDevice *device, int *exitCode);
    std::optional<FoundReceiver> findOnNetwork(const QUuid &identity, const QString &name,
                                               int *exitCode);
    void listChoices(const QList<std::pair<QUuid, QString>> &choices);
    void printReceipt(const Packet &receipt);
    QString where(const Target &target) const;

    SendRequest m_request;
    Output m_out;
    Output m_err;
    std::unique_ptr<SecretStore> m_store;
    std::unique_ptr<SecureRandom> m_random;
    std::unique_ptr<PairingVault> m_vault;
};
