/*
 * Runs Avahi's watches and timeouts on the Qt event loop of the thread that creates them. The
 * QtAvahiPoll constructor fills a table of plain functions, and Avahi calls these to create,
 * change and free the two QObject structures, which call Avahi back when a descriptor is ready or
 * a timer runs out. Freeing sets a flag, silences the source and leaves the deletion to the event
 * loop, since the call may come from inside the object's own callback.
 */
#include "QtAvahiPoll.h"

#include <QDateTime>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <climits>
#include <sys/time.h>

// Avahi names these structures; the definitions are ours.
struct AvahiWatch : QObject {
    AvahiWatch(int fd, AvahiWatchEvent events, AvahiWatchCallback callback, void *userdata)
        : fd(fd)
        , callback(callback)
        , userdata(userdata)
        , read(fd, QSocketNotifier::Read, this)
        , write(fd, QSocketNotifier::Write, this)
        , exception(fd, QSocketNotifier::Exception, this) {
        QObject::connect(&read, &QSocketNotifier::activated, this,
                         [this] { fire(AVAHI_WATCH_IN); });
        QObject::connect(&write, &QSocketNotifier::activated, this,
                         [this] { fire(AVAHI_WATCH_OUT); });
        QObject::connect(&exception, &QSocketNotifier::activated, this,
                         [this] { fire(AVAHI_WATCH_ERR); });
        // A new QSocketNotifier starts enabled, so this call also turns off the ones that events
        // does not ask for.
        update(events);
    }

    void update(AvahiWatchEvent events) {
        // A hang-up has no notifier of its own and is watched through the read one, so it reaches
        // Avahi as AVAHI_WATCH_IN.
        read.setEnabled(!freed && (events & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP)));
        write.setEnabled(!freed && (events & AVAHI_WATCH_OUT));
        exception.setEnabled(!freed && (events & AVAHI_WATCH_ERR));
    }

    void fire(AvahiWatchEvent event) {
        if (freed)
            return;
        // Stored before the callback runs, because the callback may ask for it through
        // watchGetEvents.
        happened = event;
        // The callback may free this watch; nothing of it is touched afterwards.
        callback(this, fd, event, userdata);
    }

    void release() {
        freed = true;
        // With freed already set, update turns all three notifiers off whatever the mask says.
        update(AvahiWatchEvent(0));
        deleteLater();
    }

    int fd;
    AvahiWatchCallback callback;
    void *userdata;
    QSocketNotifier read;
    QSocketNotifier write;
    QSocketNotifier exception;
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    bool freed = false;
};

struct AvahiTimeout : QObject {
    AvahiTimeout(const struct timeval *tv, AvahiTimeoutCallback callback, void *userdata)
        : callback(callback)
        , userdata(userdata) {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, this, [this] {
            if (!freed)
                this->callback(this, this->userdata);
        });
        update(tv);
    }

    // tv is an absolute wall-clock time; null leaves the timeout stopped until a later update.
    void update(const struct timeval *tv) {
        timer.stop();
        if (!tv || freed)
            return;
        struct timeval now;
        gettimeofday(&now, nullptr);
        // With tv at 10 s 200000 us and now at 9 s 900000 us this gives 1000 - 700 = 300 ms. A
        // time already past gives a negative number, which the bound below turns into 0.
        const qint64 ms =
            (qint64(tv->tv_sec) - now.tv_sec) * 1000 + (qint64(tv->tv_usec) - now.tv_usec) / 1000;
        timer.start(int(qBound<qint64>(0, ms, qint64(INT_MAX))));
    }

    void release() {
        freed = true;
        timer.stop();
        deleteLater();
    }

    AvahiTimeoutCallback callback;
    void *userdata;
    QTimer timer;
    bool freed = false;
};

namespace {

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void *userdata) {
    // The watch has no Qt parent and lives until Avahi frees it.
    return new AvahiWatch(fd, events, callback, userdata);
}
void watchUpdate(AvahiWatch *watch, AvahiWatchEvent events) {
    watch->update(events);
}
AvahiWatchEvent watchGetEvents(AvahiWatch *watch) {
    // The event last fired, not the mask that was asked for.
    return watch->happened;
}
void watchFree(AvahiWatch *watch) {
    watch->release();
}
AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *tv, AvahiTimeoutCallback callback,
                         void *userdata) {
    return new AvahiTimeout(tv, callback, userdata);
}
void timeoutUpdate(AvahiTimeout *timeout, const struct timeval *tv) {
    timeout->update(tv);
}
void timeoutFree(AvahiTimeout *timeout) {
    timeout->release();
}

} // namespace

QtAvahiPoll::QtAvahiPoll() {
    m_poll.userdata = this;
    m_poll.watch_new = watchNew;
    m_poll.watch_update = watchUpdate;
    m_poll.watch_get_events = watchGetEvents;
    m_poll.watch_free = watchFree;
    m_poll.timeout_new = timeoutNew;
    m_poll.timeout_update = timeoutUpdate;
    m_poll.timeout_free = timeoutFree;
}
