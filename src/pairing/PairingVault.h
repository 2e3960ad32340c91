#pragma once

#include "PairingRecords.h"
#include "SecretStore.h"
#include "UserFacingError.h"

#include <QString>

#include <cstdint>

class SecureRandom;

// The receiver's pairing records in one item of the secret store, loaded once at creation and
// written back whole after every change; and the tokens that pairing hands out.
class PairingVault {
public:
    enum class Role { receiver, sender };

    class VaultError : public UserFacingError {
    public:
        enum class Operation { read, save, other };
        explicit VaultError(std::int32_t status, QString problem = {},
                            Operation operation = Operation::other)
            : m_status(status)
            , m_problem(std::move(problem))
            , m_operation(operation) {}
        std::int32_t status() const { return m_status; }
        // What the store said of the cause; empty when it said nothing.
        const QString &problem() const { return m_problem; }
        // With the store's cause: "无法保存配对记录：%@（%@）" (or 读取) with it and the
        // status; without: "无法访问设备钥匙串（%@），请解锁设备后重新打开 App。" with the status,
        // sign included.
        QString localizedDescription() const override;

    private:
        std::int32_t m_status;
        QString m_problem;
        Operation m_operation;
    };

    static inline const QString service = QStringLiteral("com.lanternpost.pairing.v1");

    // Loads the item, or creates it with new records. Throws VaultError or JsonError.
    // store and random must outlive the vault.
    PairingVault(Role role, SecretStore &store, SecureRandom &random);

    const PairingRecords &records() const { return m_records; }
    // Writes the records and adopts them; on failure (VaultError, JsonError) records() is
    // unchanged.
    void save(const PairingRecords &records);
    // 32 secure random bytes in standard Base64 (44 characters). Throws VaultError.
    QString makeToken();

    const SecretStore::Query &query() const { return m_query; }

private:
    PairingRecords m_records;
    SecretStore::Query m_query;
    SecretStore &m_store;
    SecureRandom &m_random;
};
