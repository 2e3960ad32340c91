/*
 * Fills a buffer through RAND_bytes, returning 0 on success and a negative status for a size that
 * does not fit its int parameter.
 */
#include "OpenSslRandom.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

std::int32_t OpenSslRandom::fill(void *data, qsizetype size) {
    if (size < 0 || size > INT_MAX)
        return -1;
    if (RAND_bytes(static_cast<unsigned char *>(data), static_cast<int>(size)) == 1)
        return 0;
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    // A status that is never 0, whatever OpenSSL's queue held.
    return error ? -static_cast<std::int32_t>(error & 0x7fffffff) : -1;
}
