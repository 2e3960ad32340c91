// The window at its least size, in both languages, at fonts of 9, 11 and 13 points and with
// status lines of one to three lines: nothing is clipped. Two offscreen screens: a large one,
// and a short one where the content scrolls instead.
#include "InterfaceLanguagePicker.h"
#include "Mnemonic.h"
#include "PagePanel.h"
#include "ReceivedList.h"
#include "WindowRig.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// What a status line can be, at one, two and three lines.
QString linkStatus(int lines) {
    // The tests call this after building the Rig with its language, so the texts come out in the
    // language under test. Any count but 1 and 2 gives the three-line text.
    switch (lines) {
    case 1:
        return L10n::text(u"等待附近的 iPhone · 无需路由器"_s);
    case 2:
        return L10n::text(u"未在局域网中公布本机（%@）：请在手机上手动输入地址 %@ 和端口 %@"_s,
                          {L10n::text(u"Avahi 守护进程未运行"_s), u"192.168.1.20, 10.0.0.7"_s, u"41234"_s});
    default:
        // Three messages nested and filled from the inside out: the path and the number go into
        // the innermost, its text into the next one's %@, and that into the outermost. The path
        // has no spaces, so it also tries a long stretch without a word break.
        return L10n::text(
            u"直连断开，等待自动重连（%@）"_s,
            {L10n::text(u"通信数据无效或钥匙串不可用：%@"_s,
                        {L10n::text(u"无法保存配对记录：%@（%@）"_s,
                                    {u"/home/anna/.local/state/quillcast/pairing.json"_s, u"-26276"_s})})});
    }
}

QString modelStatus(int lines) {
    switch (lines) {
    case 1:
        return L10n::text(u"新文字已加入接收列表，当前编辑内容保持不变"_s);
    case 2:
        return L10n::text(u"已开启辅助功能；请重新启动在此之前打开的 App，使其输入框可被识别"_s);
    default:
        return L10n::text(u"已向 %@ 发出粘贴；请确认文字已出现在光标处"_s,
                          {u"LibreOffice Writer Quarterly Report Edition for the Whole Team"_s}) +
               u" "_s + L10n::text(u"已开启辅助功能；请重新启动在此之前打开的 App，使其输入框可被识别"_s);
    }
}

// Names a widget in failure messages by its class and the first 40 characters of its text. A
// widget that is no label, button or group box shows empty quotes.
QString describe(QWidget *widget) {
    QString text;
    if (auto *label = qobject_cast<QLabel *>(widget))
        text = label->text();
    else if (auto *button = qobject_cast<QAbstractButton *>(widget))
        text = Mnemonic::readable(button->text());
    else if (auto *box = qobject_cast<QGroupBox *>(widget))
        text = box->title();
    return QString::fromLatin1(widget->metaObject()->className()) + u" \""_s + text.left(40) + u'"';
}

// Whether widget lies inside a composite control (its parts are the control's to lay out).
bool partOfAControl(QWidget *widget, QWidget *root) {
    // Stops below root because root itself sits in the window's QScrollArea: a walk past it would
    // meet that scroll area and count every widget as part of a control. The walk starts at the
    // parent, so a combo box placed directly in root gives false, while the viewport of a text
    // edit gives true.
    for (QWidget *up = widget->parentWidget(); up && up != root; up = up->parentWidget())
        if (qobject_cast<QComboBox *>(up) || qobject_cast<QAbstractScrollArea *>(up))
            return true;
    return false;
}

// Every widget of root at least as large as it needs, inside its parent and inside the
// window's visible area; the pairing code's glyphs whole.
void checkNothingClipped(QMainWindow *window, QScrollArea *scroll, QWidget *root, QLabel *code) {
    // A failed check returns from this function alone; the caller runs on, with the test already
    // marked as failed. The layout has to be settled before the call, since the geometry is read
    // as it stands.
    QWidget *viewport = scroll->viewport();
    QVERIFY2(!scroll->verticalScrollBar()->isVisible(), "the content scrolls at the least size");
    QVERIFY2(!scroll->horizontalScrollBar()->isVisible(), "the content scrolls sideways");
    QVERIFY(root->height() >= root->heightForWidth(root->width()));
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(window) || partOfAControl(widget, root))
            continue;
        const QSize size = widget->size();
        // A wrapped label needs more height the narrower it is, so it is asked at its present
        // width. A widget without a hint answers -1, which any size meets.
        int needHeight = widget->hasHeightForWidth() ? widget->heightForWidth(size.width())
                                                     : widget->minimumSizeHint().height();
        int needWidth = widget->minimumSizeHint().width();
        auto *label = qobject_cast<QLabel *>(widget);
        // Texts that do not wrap, and buttons, need their whole text.
        if ((label && !label->wordWrap()) || qobject_cast<QAbstractButton *>(widget)) {
            needWidth = qMax(needWidth, widget->sizeHint().width());
            needHeight = qMax(needHeight, widget->sizeHint().height());
        }
        QVERIFY2(size.height() >= needHeight,
                 qPrintable(describe(widget) + u" is %1 px high of %2"_s.arg(size.height()).arg(needHeight)));
        QVERIFY2(size.width() >= needWidth,
                 qPrintable(describe(widget) + u" is %1 px wide of %2"_s.arg(size.width()).arg(needWidth)));
        QVERIFY2(widget->parentWidget()->rect().contains(widget->geometry()),
                 qPrintable(describe(widget) + u" leaves its parent"_s));
        // Lying inside the parent is not enough, as the parent may itself be cut off, so the
        // rectangle is also mapped to the viewport and checked there.
        const QRect shown(widget->mapTo(viewport, QPoint(0, 0)), size);
        QVERIFY2(viewport->rect().contains(shown), qPrintable(describe(widget) + u" leaves the window"_s));
    }
    // The received list's rows: each button whole, beside some room for the text.
    for (ReceivedList *list : root->findChildren<ReceivedList *>()) {
        // The loop above passes over what lies inside a list, so the list is asked for its button
        // rectangles row by row.
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            const QRect button = list->buttonRect(index);
            // QRect::right() is the last pixel inside, left + width - 1, so in a list 300 px wide
            // the largest right edge allowed is 299.
            QVERIFY2(button.left() >= 0 && button.right() < list->viewport()->width(),
                     qPrintable(u"row %1's button at %2 to %3 in a list %4 px wide"_s.arg(row)
                                    .arg(button.left()).arg(button.right()).arg(list->viewport()->width())));
            QVERIFY(button.width() >= list->fontMetrics().horizontalAdvance(list->buttonText()));
            QVERIFY(button.left() > list->fontMetrics().averageCharWidth() * 8);
        }
    }
    // The code's glyphs, where the label draws them (left, centred in its height).
    const QFontMetrics metrics(code->font());
    const QRect area = code->contentsRect();
    // The baseline of a line centred in the label: with a top of 0, a height of 40, a font height
    // of 30 and an ascent of 24 it is 0 + (40 - 30) / 2 + 24 = 29. boundingRect() measures from a
    // baseline at 0, so its box is moved there.
    const int baseline = area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent();
    QRect glyphs = metrics.boundingRect(code->text()).translated(area.left(), baseline);
    // The right edge comes from the advance, not the ink. With the area starting at 0 and an
    // advance of 120 the edge is pixel 120, so the label has to be at least 121 px wide.
    glyphs.setRight(area.left() + metrics.horizontalAdvance(code->text()));
    QVERIFY2(code->rect().contains(glyphs),
             qPrintable(u"the code's glyphs %1,%2 %3×%4 in a label of %5×%6"_s.arg(glyphs.x()).arg(glyphs.y())
                            .arg(glyphs.width()).arg(glyphs.height()).arg(code->width()).arg(code->height())));
}

QFont fontOf(int points) {
    // Naming the family keeps the measurements from following the desktop's own font. At the 96
    // dpi set in main(), 9 points are 9 × 96 / 72 = 12 px.
    QFont font(u"DejaVu Sans"_s);
    font.setPointSize(points);
    return font;
}

} // namespace

// The window tests build a Rig of their own, let the layout settle and then measure;
// sizesAreFitted checks the size arithmetic alone, without a window. The application font is
// shared between them, so it is set before the Rig is built.
class TestWindowLayout final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this after every test function and data row, so a large font from one does not
    // reach the next.
    void cleanup() { QApplication::setFont(fontOf(9)); }

    // 26 rows in all: 2 languages × 3 fonts × 3 status lengths = 18, then 2 × 2 = 4 with the phone
    // page and 4 more with it over https. The values follow the order of the columns, and tls is
    // set only together with page.
    void nothingClippedAtTheLeastSize_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("points");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("page");
        QTest::addColumn<bool>("tls");
        for (const QString &language : {u"zh-Hans"_s, u"en"_s})
            for (int points : {9, 11, 13})
                for (int lines : {1, 2, 3})
                    QTest::addRow("%s %d pt, %d-line statuses", qPrintable(language), points, lines)
                        << language << points << lines << false << false;
        // With the phone page's QR code and address beside the pairing code.
        for (const QString &language : {u"zh-Hans"_s, u"en"_s})
            for (int points : {9, 13})
                QTest::addRow("%s %d pt, 3-line statuses, phone page", qPrintable(language), points)
                    << language << points << 3 << true << false;
        // Over https, with the certificate's fingerprint under the code.
        for (const QString &language : {u"zh-Hans"_s, u"en"_s})
            for (int points : {9, 13})
                QTest::addRow("%s %d pt, 3-line statuses, phone page over https", qPrintable(language),
                              points)
                    << language << points << 3 << true << true;
    }
    void nothingClippedAtTheLeastSize() {
        QFETCH(QString, language);
        QFETCH(int, points);
        QFETCH(int, lines);
        QFETCH(bool, page);
        QFETCH(bool, tls);
        QApplication::setFont(fontOf(points));
        Rig rig({u"Anna's phone"_s, u"Phone 2"_s}, language, true, page, tls);
        QCOMPARE(rig.view().pagePanel() != nullptr, page);
        rig.receive(u"明天上午十点在三楼会议室开会，记得带上季度报告。\nDinner at seven?"_s);
        rig.receive(u"把第二段改成：我们已经在测试新版本，下周发布。"_s);
        rig.model->appendToEditor(u"Dinner at seven? I'll book the table."_s);
        ReceiverView &view = rig.view();
        view.linkStatusLabel()->setText(linkStatus(lines));
        // Set after the texts have arrived, since receiving one writes the model status itself and
        // would replace the long text.
        view.modelStatusLabel()->setText(modelStatus(lines));
        Rig::settle();
        QMainWindow *window = rig.app->window();
        // The floor of the sizes holds; the content's need raises it.
        QVERIFY(window->minimumWidth() >= TrayApplication::minimumSize.width());
        QVERIFY(window->minimumHeight() >= TrayApplication::minimumSize.height());
        window->resize(window->minimumSize());
        Rig::settle();
        QCOMPARE(window->size(), window->minimumSize());
        checkNothingClipped(window, rig.app->scrollArea(), &view, view.pairingCodeLabel());
        // Four characters are shown, so the check of the glyphs did not pass on an empty label.
        QCOMPARE(view.pairingCodeLabel()->text().size(), 4);
        if (page) {
            // The fingerprint is there to read in full over https, and only then.
            const auto *panel = qobject_cast<PagePanel *>(view.pagePanel());
            QVERIFY(panel);
            QCOMPARE(panel->fingerprintLabel()->isVisible(), tls);
            // The label has line breaks where the fingerprint has colons. text() returns a copy,
            // so putting the colons back leaves the label as it is.
            if (tls)
                QCOMPARE(panel->fingerprintLabel()->text().replace(u'\n', u':'),
                         rig.page->fingerprint());
        }
    }

    // A status that grows by a line raises the least size of an open window at once.
    void longerStatusGrowsTheWindow() {
        QApplication::setFont(fontOf(11));
        Rig rig({}, u"en"_s);
        QMainWindow *window = rig.app->window();
        rig.view().linkStatusLabel()->setText(linkStatus(1));
        Rig::settle();
        window->resize(window->minimumSize());
        Rig::settle();
        const int before = window->minimumHeight();
        rig.view().linkStatusLabel()->setText(linkStatus(3));
        Rig::settle();
        QVERIFY(window->minimumHeight() > before);
        // Nothing in the test resizes the window after the longer text is set, so it has to grow
        // by itself.
        QVERIFY(window->height() >= window->minimumHeight());
        checkNothingClipped(window, rig.app->scrollArea(), &rig.view(), rig.view().pairingCodeLabel());
    }

    // Where the screen is shorter than the content, the window takes the screen's height and
    // the content scrolls, the code first in view.
    void shortScreenScrolls() {
        // The largest of the tested fonts, so that the content needs more than the short screen's
        // 600 px.
        QApplication::setFont(fontOf(13));
        Rig rig({}, u"en"_s);
        QMainWindow *window = rig.app->window();
        QScreen *shortScreen = QGuiApplication::screens().value(1);
        QVERIFY(shortScreen);
        window->hide();
        window->setScreen(shortScreen);
        window->move(shortScreen->geometry().topLeft());
        rig.app->showWindow();
        Rig::settle();
        QVERIFY(window->minimumHeight() <= shortScreen->availableSize().height());
        window->resize(window->minimumSize());
        Rig::settle();
        QScrollArea *scroll = rig.app->scrollArea();
        QVERIFY(scroll->verticalScrollBar()->isVisible());
        // The view keeps its full height inside the scroll area: the content scrolls and is not
        // squeezed.
        QVERIFY(rig.view().height() >= rig.view().heightForWidth(rig.view().width()));
        const QRect code(rig.view().pairingCodeLabel()->mapTo(scroll->viewport(), QPoint()),
                         rig.view().pairingCodeLabel()->size());
        QVERIFY(scroll->viewport()->rect().contains(code));
        // A control below the fold, focused by its letter, comes into view.
        window->activateWindow();
        QApplication::setActiveWindow(window);
        QVERIFY(QTest::qWaitForWindowActive(window));
        // The focus is put on another control first, so the letter has to move it.
        rig.view().refreshButton()->setFocus(Qt::ActiveWindowFocusReason);
        QTest::keyClick(window, Qt::Key_E, Qt::AltModifier);
        QVERIFY2(QApplication::focusWidget() == rig.view().editor(),
                 qPrintable(QApplication::focusWidget() ? describe(QApplication::focusWidget()) : u"none"_s));
        const QRect editor(rig.view().editor()->mapTo(scroll->viewport(), QPoint()),
                           rig.view().editor()->size());
        // Part of the editor in view is enough, as it need not fit whole in the short window.
        QVERIFY(scroll->viewport()->rect().intersects(editor));
        QVERIFY(scroll->verticalScrollBar()->value() > 0);
    }

    // The expected size is the larger of floor and need, then no higher than the screen: a floor
    // of 760 and a need of 900 give 900, and a screen of 700 cuts that to 700, below the floor. An
    // invalid QSize sets no limit.
    void sizesAreFitted_data() {
        QTest::addColumn<QSize>("floor");
        QTest::addColumn<int>("needWidth");
        QTest::addColumn<int>("needHeight");
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("size");
        QTest::newRow("the floor") << QSize(560, 760) << 400 << 700 << QSize(1920, 1040) << QSize(560, 760);
        QTest::newRow("taller content") << QSize(560, 760) << 400 << 900 << QSize(1920, 1040) << QSize(560, 900);
        QTest::newRow("wider content") << QSize(560, 760) << 700 << 800 << QSize(1920, 1040) << QSize(700, 800);
        QTest::newRow("short screen") << QSize(560, 760) << 400 << 900 << QSize(1280, 700) << QSize(560, 700);
        QTest::newRow("screen unknown") << QSize(560, 760) << 400 << 900 << QSize() << QSize(560, 900);
    }
    void sizesAreFitted() {
        QFETCH(QSize, floor);
        QFETCH(int, needWidth);
        QFETCH(int, needHeight);
        QFETCH(QSize, available);
        QFETCH(QSize, size);
        // The height is asked for as a function of the width; here it is the same at any width, so
        // a row tests the arithmetic alone.
        QCOMPARE(TrayApplication::fitted(floor, needWidth, [needHeight](int) { return needHeight; }, available),
                 size);
    }
};

// Written out instead of QTEST_MAIN because the offscreen platform reads its screens while
// QApplication is constructed: the file has to be written and closed, and QT_QPA_PLATFORM set,
// before that. dir is declared first, so the file is there for as long as the application is.
int main(int argc, char *argv[]) {
    // A large screen, and a short one beside it.
    QTemporaryDir dir;
    const QString config = dir.filePath(u"screens.json"_s);
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(R"({"screens": [
        {"name": "large", "x": 0, "y": 0, "width": 2560, "height": 1600, "logicalDpi": 96},
        {"name": "short", "x": 2560, "y": 0, "width": 1280, "height": 600, "logicalDpi": 96}]})");
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    QApplication app(argc, argv);
    QApplication::setFont(fontOf(9));
    TestWindowLayout test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_layout.moc"
