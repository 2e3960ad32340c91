/*
 * Checks browserName() against a table of User-Agent lines: Qt Test runs names() once for each row
 * that names_data() adds, fetching the columns by name. The expected text is browser, middle dot,
 * system, or plain "Browser" where the line gives nothing to go by. There is no application object
 * and no state is kept between rows.
 */
#include "BrowserName.h"

#include <QTest>

using namespace Qt::StringLiterals;

// The names under which a paired page is listed, from the browsers' real User-Agent lines.
class BrowserNameTest final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void names_data() {
        QTest::addColumn<QByteArray>("userAgent");
        QTest::addColumn<QString>("name");
        QTest::newRow("Safari on iPhone")
            << "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 "
               "(KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1"_ba
            << u"Safari · iPhone"_s;
        // Chrome on iOS calls itself CriOS and also carries "Safari", so the more specific token
        // has to win over Safari.
        QTest::newRow("Chrome on iPhone")
            << "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 "
               "(KHTML, like Gecko) CriOS/123.0.6312.52 Mobile/15E148 Safari/604.1"_ba
            << u"Chrome · iPhone"_s;
        // This line holds both "Linux" and "Android"; Android must win, while the headless row
        // below has Linux alone.
        QTest::newRow("Chrome on Android")
            << "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/123.0.0.0 Mobile Safari/537.36"_ba
            << u"Chrome · Android"_s;
        // Three browser tokens match here, SamsungBrowser, Chrome and Safari, so the order in
        // which they are tried decides the name.
        QTest::newRow("Samsung Internet")
            << "Mozilla/5.0 (Linux; Android 13; SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) "
               "SamsungBrowser/24.0 Chrome/117.0.0.0 Mobile Safari/537.36"_ba
            << u"Samsung Internet · Android"_s;
        QTest::newRow("Firefox on Android")
            << "Mozilla/5.0 (Android 14; Mobile; rv:124.0) Gecko/124.0 Firefox/124.0"_ba
            << u"Firefox · Android"_s;
        QTest::newRow("Safari on iPad")
            << "Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
               "Gecko) Version/16.6 Mobile/15E148 Safari/604.1"_ba
            << u"Safari · iPad"_s;
        // Edge shows itself only by "Edg/" at the end, after Chrome and Safari.
        QTest::newRow("Edge on Windows")
            << "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/123.0.0.0 Safari/537.36 Edg/123.0.2420.65"_ba
            << u"Edge · Windows"_s;
        QTest::newRow("headless Chromium")
            << "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
               "HeadlessChrome/156.0.0.0 Safari/537.36"_ba
            << u"Chrome · Linux"_s;
        QTest::newRow("none") << QByteArray() << u"Browser"_s;
        // The line has text but no known browser token; the fixed fallback is expected, with no
        // part of the input in it.
        QTest::newRow("markup is no name")
            << "<b>Mozilla</b><script>alert(1)</script>"_ba << u"Browser"_s;
    }
    void names() {
        QFETCH(QByteArray, userAgent);
        QFETCH(QString, name);
        QCOMPARE(browserName(userAgent), name);
    }
};

QTEST_APPLESS_MAIN(BrowserNameTest)
#include "tst_browser_name.moc"
