// Renders the window in Simplified Chinese and in English and the tray menu, with a phone
// paired through the real link and a few texts received, into the folder given.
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
    main->resize(620, 800);
    RealWindow::settle();
    bool ok = save(main, folder + u"/window-zh-Hans.png"_s);
    QMenu *menu = window.app->menu();
    ok = save(menu, folder + u"/tray-menu-zh-Hans.png"_s) && ok;

    window.language->setSelection(u"en"_s);
    RealWindow::settle();
    main->resize(620, 800);
    ok = save(main, folder + u"/window-en.png"_s) && ok;
    ok = save(menu, folder + u"/tray-menu-en.png"_s) && ok;
    return ok ? 0 : 1;
}
