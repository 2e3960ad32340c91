// The windowed receiver as a phone has it: the real link on loopback TLS, the main window shown
// on the offscreen platform (drawn into its backing store), manual mode so that every text
// stays in the received list. A phone of our own pairs, fills the list to a length, then sends
// texts one at a time and times each from its sending to its receipt. The window draws each
// text in the turn of the event loop after it; in a stream of texts that turn comes before
// the next text is read, so every round trip but the first carries one drawing of the window.
//
// --hidden keeps the window closed: the same receiver without its drawing, for comparison.
//
//   bench_window [--texts N] [--lengths 10,500,1000] [--hidden]

#include "RealWindow.h"
#include "ReceivedList.h"
#include "ReceiverView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

double percentile(QList<double> values, double p) {
    std::sort(values.begin(), values.end());
    const qsizetype at = std::min(values.size() - 1, qsizetype(p * double(values.size())));
    return values.at(at);
}

} // namespace

int main(int argc, char *argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int texts = 300;
    QList<int> lengths{10, 500, 1000};
    const QStringList args = app.arguments();
    const bool hidden = args.contains(u"--hidden"_s);
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == u"--texts"_s)
            texts = args.at(i + 1).toInt();
        if (args.at(i) == u"--lengths"_s) {
            lengths.clear();
            for (const QString &n : args.at(i + 1).split(u','))
                lengths.append(n.toInt());
        }
    }

    RealWindow window(u"en"_s);
    window.receiver->model().setAutomaticInput(false);
    QMainWindow *main = window.app->window();
    if (hidden)
        main->hide();
    else
        main->show();
    const quint16 port = window.waitForPort();
    e2e::Phone phone;
    PairingWelcome welcome;
    if (port == 0 || !phone.pairByCode(port, window.link().pairingCode(), &welcome)) {
        std::fprintf(stderr, "pairing failed\n");
        return 1;
    }
    const QString text = u"Dinner at seven? I'll book the table by the window, and bring the "
                         u"report for Monday's meeting."_s;
    std::printf("%-24s %10s %10s %10s\n", "texts in the list", "median", "p90", "p99");
    double first = 0;
    for (const int length : lengths) {
        // Up to the length first (less one: the measured texts add to it as they come).
        while (window.receiver->model().received().size() < length) {
            if (!phone.send(e2e::transcript(text))) {
                std::fprintf(stderr, "no receipt\n");
                return 1;
            }
        }
        RealWindow::settle();
        QList<double> micros;
        micros.reserve(texts);
        for (int i = 0; i < texts; ++i) {
            QElapsedTimer clock;
            clock.start();
            const auto receipt = phone.send(e2e::transcript(text));
            micros.append(double(clock.nsecsElapsed()) / 1000.0);
            if (!receipt || !receipt->success) {
                std::fprintf(stderr, "no receipt\n");
                return 1;
            }
        }
        const int shown = window.app->view()->receivedList()->model()->rowCount();
        const double median = percentile(micros, 0.5);
        if (first == 0)
            first = median;
        std::printf("%-24s %8.0f µs %8.0f µs %8.0f µs   (%d rows drawn, %.2f × the first)\n",
                    qPrintable(QString::number(length)), median, percentile(micros, 0.9),
                    percentile(micros, 0.99), shown, median / first);
        std::fflush(stdout);
    }
    return 0;
}
