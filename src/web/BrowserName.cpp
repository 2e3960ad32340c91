/*
 * Turns a User-Agent into a short label by searching for known substrings, first for the device
 * and then for the browser; the first match wins. The result is built from fixed strings, so no
 * header text reaches the display.
 */
#include "BrowserName.h"

using namespace Qt::StringLiterals;

QString browserName(QByteArrayView userAgent) {
    const QByteArray ua = userAgent.toByteArray();
    const auto has = [&ua](const char *part) { return ua.contains(part); };

    QString device;
    // Android agents also contain "Linux", so Linux has to be tried after Android.
    if (has("iPhone"))
        device = u"iPhone"_s;
    else if (has("iPad"))
        device = u"iPad"_s;
    else if (has("Android"))
        device = u"Android"_s;
    else if (has("Windows"))
        device = u"Windows"_s;
    else if (has("Macintosh"))
        device = u"Mac"_s;
    else if (has("CrOS"))
        device = u"ChromeOS"_s;
    else if (has("Linux"))
        device = u"Linux"_s;

    // Order matters: most browsers also name the engines of the others.
    QString browser;
    // Desktop Edge, for example, sends Chrome/, Safari/ and Edg/ together, so it must be tested
    // before both of the others.
    if (has("SamsungBrowser/"))
        browser = u"Samsung Internet"_s;
    else if (has("EdgiOS/") || has("EdgA/") || has("Edg/"))
        browser = u"Edge"_s;
    else if (has("OPR/") || has("OPT/"))
        browser = u"Opera"_s;
    else if (has("FxiOS/") || has("Firefox/"))
        browser = u"Firefox"_s;
    else if (has("CriOS/") || has("Chromium/") || has("Chrome/"))
        browser = u"Chrome"_s;
    else if (has("Safari/") || has("AppleWebKit/"))
        browser = u"Safari"_s;

    if (browser.isEmpty() && device.isEmpty())
        return u"Browser"_s;
    if (browser.isEmpty())
        return device;
    if (device.isEmpty())
        return browser;
    return browser + u" · "_s + device;
}
