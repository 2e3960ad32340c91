#include <QTest>
class tst_X11Injection final : public QObject {
    Q_OBJECT
};
QTEST_MAIN(tst_X11Injection)
#include "tst_x11_injection.moc"
