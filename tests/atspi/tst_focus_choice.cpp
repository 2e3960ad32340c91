#include "FocusChoice.h"

#include <QTest>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(std::optional<QString>)

// Which focused element gets the text when an application has several windows, fields that
// come and go, and toolkits that keep a focus in windows the user has left.
class tst_FocusChoice final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pastWindow_data() {
        QTest::addColumn<std::optional<QString>>("window");
        QTest::addColumn<bool>("saysActive");
        QTest::addColumn<QStringList>("heardActive");
        QTest::addColumn<bool>("past");
        const std::optional<QString> first = u"/first"_s;
        QTest::newRow("its window active") << first << true << QStringList{u"/first"_s} << false;
        QTest::newRow("another window active: the user switched")
            << first << false << QStringList{u"/second"_s} << true;
        QTest::newRow("a dialog of the same application in front")
            << first << false << QStringList{u"/dialog"_s} << true;
        QTest::newRow("its window and a dialog both heard active")
            << first << false << QStringList{u"/first"_s, u"/dialog"_s} << false;
        // GTK 4 leaves the state out of some windows and tells their activation in events.
        QTest::newRow("heard active, silent in its state")
            << first << false << QStringList{u"/first"_s} << false;
        // Firefox tells its activation on objects outside the tree of its windows.
        QTest::newRow("says active, heard of under another name")
            << first << true << QStringList{u"/elsewhere"_s} << false;
        // Unknown is no verdict: a toolkit that tells no activation, a window activated before
        // we listened, the grace of a tool that borrows the focus.
        QTest::newRow("no active window known") << first << false << QStringList{} << false;
        QTest::newRow("its window not known")
            << std::optional<QString>() << false << QStringList{u"/second"_s} << false;
        QTest::newRow("the application itself")
            << std::optional<QString>(QString()) << false << QStringList{u"/second"_s} << false;
    }

    void pastWindow() {
        QFETCH(std::optional<QString>, window);
        QFETCH(bool, saysActive);
        QFETCH(QStringList, heardActive);
        QFETCH(bool, past);
        QCOMPARE(FocusChoice::inPastWindow(window, saysActive,
                                           QSet<QString>(heardActive.cbegin(), heardActive.cend())),
                 past);
    }

    // Candidates as "element window depth active textual"; the chosen element or "" for none.
    void ranking_data() {
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<bool>("sawActiveWindow");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("the field of the active window, not the one left behind (browsers)")
            << QStringList{u"left /first 9 0 1"_s, u"here /second 9 1 1"_s} << true << u"here"_s;
        QTest::newRow("the active window's focused button beats a field behind it")
            << QStringList{u"field /first 9 0 1"_s, u"button /second 4 1 0"_s} << true
            << u"button"_s;
        QTest::newRow("only a field behind the active window: nothing")
            << QStringList{u"field /first 9 0 1"_s} << true << QString();
        QTest::newRow("a text widget beats its deeper focused viewport (Qt 5)")
            << QStringList{u"widget /w 6 1 1"_s, u"viewport /w 7 1 0"_s} << true << u"widget"_s;
        QTest::newRow("the deeper of two with text")
            << QStringList{u"outer /w 3 1 1"_s, u"inner /w 8 1 1"_s} << true << u"inner"_s;
        // GTK 4 leaves the state out of some of its windows: without any active window seen,
        // the deepest with text.
        QTest::newRow("no window tells its activation")
            << QStringList{u"panel /w 9 0 0"_s, u"field /w 5 0 1"_s} << false << u"field"_s;
        QTest::newRow("nothing focused") << QStringList{} << true << QString();
    }

    void ranking() {
        QFETCH(QStringList, candidates);
        QFETCH(bool, sawActiveWindow);
        QFETCH(QString, chosen);
        FocusChoice::Ranking ranking;
        if (sawActiveWindow)
            ranking.sawActiveWindow();
        for (const QString &line : candidates) {
            const QStringList words = line.split(u' ');
            QCOMPARE(words.size(), 5);
            ranking.add({words[0], words[1], words[2].toInt(), words[3] == u"1"_s,
                         words[4] == u"1"_s});
        }
        const std::optional<FocusChoice::Candidate> best = ranking.best();
        QCOMPARE(best ? best->element : QString(), chosen);
    }
};

QTEST_APPLESS_MAIN(tst_FocusChoice)
#include "tst_focus_choice.moc"
