#pragma once

#include "SecureRandom.h"

// The system's secure random generator through OpenSSL's RAND_bytes.
class OpenSslRandom final : public SecureRandom {
public:
    std::int32_t fill(void *data, qsizetype size) override;
};
