#pragma once

#include <avahi-common/watch.h>

// Avahi's main-loop abstraction on the Qt event loop: watches are socket notifiers, timeouts
// are single-shot timers. Avahi frees watches and timeouts from inside their own callbacks, so
// a freed one is only disabled and released later.
class QtAvahiPoll {
public:
    QtAvahiPoll();
    QtAvahiPoll(const QtAvahiPoll &) = delete;
    QtAvahiPoll &operator=(const QtAvahiPoll &) = delete;

    const AvahiPoll *poll() const { return &m_poll; }

private:
    AvahiPoll m_poll;
};
