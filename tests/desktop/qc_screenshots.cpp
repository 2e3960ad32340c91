// Renders the window in Simplified Chinese and in English, at its first size and at its least
// size, with an 11-point font (the default of several desktops), and the tray menu, with a
// phone paired through the real link and a few texts received, into the folder given.
#include "MenuContent.h"
#include "RealWindow.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>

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
    if (argc != 2) {
        std::fprintf(stderr, "usage: qc_screenshots FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QFont font(u"DejaVu Sans"_s);
    font.setPointSize(11);
    QApplication::setFont(font);
    RealWindow window(u"zh-Hans"_s);
    const quint16 port = window.waitForPort();
    e2e::Phone phone;
    PairingWelcome welcome;
    if (port == 0 || !phone.pairByCode(port, window.link().pairingCode(), &welcome)) {
        std::fprintf(stderr, "pairing failed\n");
        return 1;
    }
    for (const QString &text : {u"明天上午十点在三楼会议室开会，记得带上季度报告。"_s,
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
