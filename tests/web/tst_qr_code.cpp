#include "QrCode.h"

#include <QTest>

using namespace Qt::StringLiterals;

// The QR code of the pairing address: its modules where a reader looks for them, and its rows
// for a terminal.
class QrCodeTest final : public QObject {
    Q_OBJECT

    const QString address = u"http://desk.local:47615/#pair=q83vEjRWeJCrze8SNFZ4kA"_s;

    // The finder pattern whose top left corner is at (x, y): a dark ring, a light ring, a dark
    // 3 × 3 centre.
    static bool finderAt(const QrCode &code, int x, int y) {
        for (int dy = 0; dy < 7; ++dy) {
            for (int dx = 0; dx < 7; ++dx) {
                const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
                if (code.dark(x + dx, y + dy) != (ring != 2))
                    return false;
            }
        }
        return true;
    }

private Q_SLOTS:
    void findersInThreeCorners() {
        const QrCode code = QrCode::encode(address);
        QVERIFY(!code.isEmpty());
        QCOMPARE((code.size() - 17) % 4, 0); // 17 + 4 × version modules
        QVERIFY(finderAt(code, 0, 0));
        QVERIFY(finderAt(code, code.size() - 7, 0));
        QVERIFY(finderAt(code, 0, code.size() - 7));
        QVERIFY(!finderAt(code, code.size() - 7, code.size() - 7));
        // The timing pattern between the top finders alternates, dark first.
        for (int x = 8; x < code.size() - 8; ++x)
            QCOMPARE(code.dark(x, 6), x % 2 == 0);
    }

    // Two modules a character, a quiet zone of two around; with colours, black on white.
    void terminalRows() {
        const QrCode code = QrCode::encode(address);
        const int span = code.size() + 4;
        const QStringList plain = code.terminalRows(false);
        QCOMPARE(plain.size(), (span + 1) / 2);
        for (const QString &row : plain)
            QCOMPARE(row.size(), span);
        // The quiet zone is light: drawn as blocks without colours.
        QCOMPARE(plain.first(), QString(span, u'█'));
        const QStringList colour = code.terminalRows(true);
        QVERIFY(colour.first().startsWith(u"\x1b[30;107m"_s));
        QVERIFY(colour.first().endsWith(u"\x1b[0m"_s));
        // The first row of modules: the finders' top edge above their light ring.
        // (after the 9 characters of the escape sequence and 2 of the quiet zone).
        QCOMPARE(colour.at(1).mid(11, 7), u"█▀▀▀▀▀█"_s);
    }

    void nothingToEncode() {
        QVERIFY(QrCode::encode(QString(8000, u'x')).isEmpty());
        QVERIFY(QrCode().terminalRows(false).isEmpty());
    }
};

QTEST_APPLESS_MAIN(QrCodeTest)
#include "tst_qr_code.moc"
