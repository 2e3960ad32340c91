/*
 * Applies no-delay and keep-alive to a TCP socket; setsockopt results are ignored, so one refused
 * option does not stop the others.
 */
#include "SocketOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

void applySocketOptions(int fd, const TransportParameters &parameters) {
    if (fd < 0)
        return;
    const int noDelay = parameters.noDelay ? 1 : 0;
    const int keepAlive = parameters.keepAlive ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive);
    // The idle time, interval and count matter only while keep-alive is on, so they are otherwise
    // left untouched.
    if (!parameters.keepAlive)
        return;
    const int idle = parameters.keepAliveIdleSeconds;
    const int interval = parameters.keepAliveIntervalSeconds;
    const int count = parameters.keepAliveCount;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}
