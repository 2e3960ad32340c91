/*
 * Turns callback-driven browsing into one blocking call. The callbacks fill the local result while
 * a local event loop runs, until the time is up, enough() agrees or browsing fails. Receivers
 * found before an error are returned along with it.
 */
#include "ReceiverFinder.h"

#include "AvahiBrowser.h"

#include <QEventLoop>
#include <QTimer>

ReceiverFinder::Result
ReceiverFinder::browse(int durationMs,
                       const std::function<bool(const QList<FoundReceiver> &)> &enough) {
    Result result;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    AvahiBrowser browser;
    // Callbacks run inside Avahi's: they only record and ask the loop to stop.
    browser.onResolved = [&](const AvahiBrowser::Service &service) {
        const auto peer = DirectTransport::readInstanceName(service.name);
        if (!peer)
            return; // a name that is no receiver's
        for (FoundReceiver &known : result.receivers) {
            if (known.peer.id != peer->id)
                continue;
            // The same receiver on another interface or protocol: IPv4 reads best.
            if (known.address.contains(u':') && !service.ipv6) {
                // Address and port change together, since they belong to one resolved service; the
                // entry keeps its place in the list.
                known.address = service.address;
                known.port = service.port;
            }
            return;
        }
        result.receivers.append(
            FoundReceiver{*peer, service.name, service.host, service.address, service.port});
        // Queued, because quit() has no effect on a loop that is not yet running.
        if (enough && enough(result.receivers))
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    };
    browser.onFailed = [&](const NetworkError &error) {
        result.error = error.localizedDescription();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    };
    browser.start(DirectTransport::serviceType());
    // start() may already have reported a failure; waiting would then be pointless.
    if (!result.error) {
        timer.start(durationMs);
        loop.exec();
    }
    return result;
}
