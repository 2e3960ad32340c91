// Renders the window in Simplified Chinese and in English, at its first size and at its least
// size, with an 11-point font (the default of several desktops), and the tray menu, with a
// phone paired through the real link, a few texts received and the phone page's panel, into
// the folder given.
#include "MenuContent.h"
#include "PageLink.h"
#include "RealWindow.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace Qt::StringLiterals;

namespace {

bool save(QWidget *widget, const QString &path) {
    widget->ensurePolished();
    if (qobject_cast<QMenu *>(widget))
        widget->adjustSize(); // its texts changed since it was last laid out
    const bool ok = widget->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "failed", qPrintable(path));
    return ok;
}

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    // --dark: a dark palette, as a dark desktop theme gives (window-LANGUAGE-dark.png only).
    // --points N: another interface font size than 11 points, to look at (not for docs/).
    bool dark = false;
    int points = 11;
    bool usage = argc < 2;
    for (int i = 2; i < argc && !usage; ++i) {
        if (std::strcmp(argv[i], "--dark") == 0)
            dark = true;
        else if (std::strcmp(argv[i], "--points") == 0 && i + 1 < argc)
            points = std::atoi(argv[++i]);
        else
            usage = true;
    }
    if (usage || points < 5 || points > 40) {
        std::fprintf(stderr, "usage: qc_screenshots FOLDER [--dark] [--points N]\n");
        return 2;
    }
    if (dark) {
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(0x2a, 0x2e, 0x32));
        palette.setColor(QPalette::WindowText, QColor(0xfc, 0xfc, 0xfc));
        palette.setColor(QPalette::Base, QColor(0x1b, 0x1e, 0x20));
        palette.setColor(QPalette::AlternateBase, QColor(0x23, 0x26, 0x29));
        palette.setColor(QPalette::Text, QColor(0xfc, 0xfc, 0xfc));
        palette.setColor(QPalette::Button, QColor(0x31, 0x36, 0x3b));
        palette.setColor(QPalette::ButtonText, QColor(0xfc, 0xfc, 0xfc));
        palette.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
        palette.setColor(QPalette::HighlightedText, QColor(0xfc, 0xfc, 0xfc));
        palette.setColor(QPalette::Link, QColor(0x1d, 0x99, 0xf3));
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x74, 0x78));
        palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x70, 0x74, 0x78));
        QApplication::setPalette(palette);
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QFont font(u"DejaVu Sans"_s);
    font.setPointSize(points);
    QApplication::setFont(font);
    RealWindow window(u"zh-Hans"_s);
    if (PageLink *page = window.receiver->page())
        // The name of an ordinary desktop, not of the machine that renders the pictures.
        page->setHost(u"anna-desktop.local"_s, true);
    else
        std::fprintf(stderr, "the phone page is not served: %s\n",
                     qPrintable(window.receiver->webFailure()));
    const quint16 port = window.waitForPort();
    e2e::Phone phone;
    PairingWelcome welcome;
    if (port == 0 || !phone.pairByCode(port, window.link().pairingCode(), &welcome)) {
        std::fprintf(stderr, "pairing failed\n");
        return 1;
    }
    // Manual mode: the texts collect in the list, as the status and the note say.
    window.receiver->model().setAutomaticInput(false);
    for (const QString &text : {u"明天上午十点在三楼会议室开会，记得带上季度报告和新版本的演示材料。会后一起吃午饭。"_s,
                                u"Dinner at seven? I'll book the table."_s,
                                u"把第二段改成：我们已经在测试新版本，下周发布。"_s})
        phone.send(e2e::transcript(text));
    RealWindow::settle();
    window.receiver->model().appendToEditor(window.receiver->model().received().at(2).text);
    RealWindow::settle();

    QMainWindow *main = window.app->window();
    main->show();
    const QSize first = main->size();
    RealWindow::settle();
    QMenu *menu = window.app->menu();
    bool ok = true;
    for (const QString &language : {u"zh-Hans"_s, u"en"_s}) {
        window.language->setSelection(language);
        RealWindow::settle();
        main->resize(first.expandedTo(main->minimumSize()));
        RealWindow::settle();
        if (dark) {
            ok = save(main, folder + u"/window-"_s + language + u"-dark.png"_s) && ok;
            continue;
        }
        ok = save(main, folder + u"/window-"_s + language + u".png"_s) && ok;
        main->resize(main->minimumSize());
        RealWindow::settle();
        ok = save(main, folder + u"/window-"_s + language + u"-least.png"_s) && ok;
        std::printf("%s: first %dx%d, least %dx%d\n", qPrintable(language), first.width(),
                    first.height(), main->minimumWidth(), main->minimumHeight());
        ok = save(menu, folder + u"/tray-menu-"_s + language + u".png"_s) && ok;
    }
    return ok ? 0 : 1;
}
