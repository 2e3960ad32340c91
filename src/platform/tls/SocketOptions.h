#pragma once

#include "TransportParameters.h"

// No delay and keep-alive as the parameters ask, on a connected TCP socket (either role).
void applySocketOptions(int fd, const TransportParameters &parameters);
