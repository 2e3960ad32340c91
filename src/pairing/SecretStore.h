#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// Status codes of the secret store, as the vault knows them.
namespace SecretStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t notAvailable = -25291;          // no bus, no provider, time-out
inline constexpr std::int32_t interactionNotAllowed = -25308; // locked, or unlock refused
inline constexpr std::int32_t otherFailure = -26276;
} // namespace SecretStatus

// The secret store port: one generic-password item per (service, account), shaped after the
// three calls that the vault makes. Every call answers a status code.
class SecretStore {
public:
    struct Query {
        QString service;
        QString account;
        friend bool operator==(const Query &, const Query &) = default;
    };
    // Kept on this machine only, readable after the first unlock.
    enum class Accessibility { afterFirstUnlockThisDeviceOnly };

    virtual ~SecretStore() = default;
    // Finds the one item and returns its data (status 0 may come without data).
    virtual std::int32_t copyMatching(const Query &query, std::optional<QByteArray> *data) = 0;
    // Replaces the data of the item; itemNotFound when there is none.
    virtual std::int32_t update(const Query &query, const QByteArray &data) = 0;
    // Creates the item.
    virtual std::int32_t add(const Query &query, const QByteArray &data,
                             Accessibility accessibility) = 0;
    // Why the last call failed, for the user (in the interface language, never a secret);
    // empty when the status says all that is known.
    virtual QString lastProblem() const { return {}; }
};
