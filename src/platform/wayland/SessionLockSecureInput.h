#pragma once

#include "SecureInput.h"

#include <functional>

// Secure input where no client can see another's keyboard grab (Wayland): the session is
// locked. Password fields are refused by their role, in the focus inspection.
class SessionLockSecureInput final : public SecureInput {
public:
    // sessionLocked tells at once whether the session is locked now.
    explicit SessionLockSecureInput(std::function<bool()> sessionLocked)
        : m_sessionLocked(std::move(sessionLocked)) {}
    void isEnabled(Handler done) override { done(m_sessionLocked && m_sessionLocked()); }

private:
    std::function<bool()> m_sessionLocked;
};
