#include "ReceiverProcess.h"
#include "StubbornPage.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

using namespace Qt::StringLiterals;
using e2e::json;
using e2e::str;

namespace {

// The resident memory of a process, in KiB; 0 when it cannot be read.
qint64 residentKiB(qint64 pid) {
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

} // namespace

// The built receiver and a page that pairs, then sends texts and reads none of their receipts,
// on a socket with a small receive buffer: the receiver closes it before the receipts pile up,
// its memory stays put, and the TLS path and the next page are served as before.
class PageBacklogEndToEndTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void unreadReceiptsEndThePage() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        e2e::Receiver receiver(home.path(), home.path() + u"/store"_s);
        QString problem;
        QVERIFY2(receiver.waitUntilReady(&problem), qPrintable(problem));
        // Whenever it came among the others.
        std::optional<json> shown;
        e2e::waitUntil([&] {
            for (const json &e : receiver.events()) {
                if (e.value("event", "") == "page")
                    shown = e;
            }
            return shown.has_value();
        });
        QVERIFY2(shown, qPrintable(u"no page event; "_s + receiver.whatItSaid()));
        const quint16 port = quint16(QUrl(str((*shown)["address"])).port());

        StubbornPage page(port);
        QVERIFY2(page.pair(str((*shown)["code"]).toLatin1()),
                 qPrintable(u"the page did not pair; "_s + receiver.whatItSaid()));
        page.stopReading();
        const qint64 pid = receiver.process().processId();
        const qint64 before = residentKiB(pid);
        QVERIFY(before > 0);

        // Texts in groups, each group in (its received events printed) before the next goes:
        // the receiver is never more than one group behind, so it is the unread receipts that
        // end the page, not the texts waiting for theirs.
        const QString text = u"the quick brown fox jumps over the lazy dog "_s.repeated(5).left(200);
        qsizetype seen = receiver.mark();
        int received = 0;
        int sent = 0;
        qint64 peak = before;
        constexpr int group = 16;
        // About 17 MB of receipts: far beyond the bound and the kernel's buffers (here 2 MB of
        // receipts waited in them when the bound was reached, after 14,000 texts).
        constexpr int most = 100'000;
        while (sent < most && !page.endedByServer()) {
            for (int i = 0; i < group; ++i, ++sent)
                page.sendPacket(e2e::transcript(text));
            const bool caughtUp = e2e::waitUntil(
                [&] {
                    const QList<json> &events = receiver.events();
                    for (; seen < events.size(); ++seen)
                        received += events[seen].value("event", "") == "received" ? 1 : 0;
                    return received >= sent || page.endedByServer();
                },
                10'000, 1);
            QVERIFY2(caughtUp, qPrintable(u"%1 of %2 texts arrived; "_s.arg(received).arg(sent) +
                                          receiver.whatItSaid()));
            if (sent % 512 == 0)
                peak = std::max(peak, residentKiB(pid));
        }
        QVERIFY2(e2e::waitUntil([&] { return page.endedByServer(); }, 10'000),
                 qPrintable(u"the receiver kept a page that read none of %1 receipts"_s.arg(sent)));
        peak = std::max(peak, residentKiB(pid));
#ifndef __SANITIZE_ADDRESS__ // whose quarantine keeps what was freed
        // The bound is 256 KiB; the rest is the allocator's and the received list's.
        QVERIFY2(peak - before < 8 * 1024,
                 qPrintable(u"the receiver grew from %1 to %2 KiB"_s.arg(before).arg(peak)));
#endif
        QVERIFY(receiver.waitFor(
            [](const json &e) {
                return e.value("event", "") == "status" &&
                       str(e["text"]).contains(u"连接已关闭"_s);
            },
            10'000));

        // The TLS path: a phone pairs and its text is taken.
        e2e::Phone phone;
        QVERIFY2(receiver.pair(phone, &problem), qPrintable(problem));
        const std::optional<Packet> receipt = phone.send(e2e::transcript(u"by TLS"_s));
        QVERIFY2(receipt && receipt->success, qPrintable(e2e::said(receipt)));
    }
};

QTEST_GUILESS_MAIN(PageBacklogEndToEndTest)
#include "tst_page_backlog_e2e.moc"
