#pragma once

#include <QtGlobal>

#include <cstdint>

// The secure random port: the system's cryptographically secure generator.
class SecureRandom {
public:
    virtual ~SecureRandom() = default;
    // Fills size bytes at data. Answers 0 on success, else the generator's non-zero status.
    virtual std::int32_t fill(void *data, qsizetype size) = 0;
};
