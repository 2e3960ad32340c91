#pragma once

#include "SecretStore.h"

#include <chrono>

// The secret store on the desktop's Secret Service (gnome-keyring, KeePassXC, KWallet), through
// libsecret: one item per (service, account) in the default collection, the login keyring.
// Every call is bounded, so that a missing or hung service answers notAvailable instead of
// blocking; only an unlock prompt, which waits for the user, has a longer bound of its own.
class SecretServiceStore final : public SecretStore {
public:
    static constexpr std::chrono::milliseconds defaultCallBound{5000};
    static constexpr std::chrono::milliseconds defaultPromptBound{120000};

    explicit SecretServiceStore(std::chrono::milliseconds callBound = defaultCallBound,
                                std::chrono::milliseconds promptBound = defaultPromptBound);

    // success when a Secret Service answers on the session bus and has a default collection to
    // keep new items in; else notAvailable, otherFailure (no default collection) or the status
    // of the failed call.
    std::int32_t probe();

    std::int32_t copyMatching(const Query &query, std::optional<QByteArray> *data) override;
    std::int32_t update(const Query &query, const QByteArray &data) override;
    std::int32_t add(const Query &query, const QByteArray &data,
                     Accessibility accessibility) override;

private:
    std::chrono::milliseconds m_callBound;
    std::chrono::milliseconds m_promptBound;
};
