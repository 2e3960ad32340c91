/*
 * Runs a real PageLink and PagePanel on a clock the test moves, and checks that renewing the
 * certificate reaches the label. The link takes its time and its new certificates from the
 * callbacks in its options, so no real waiting is needed.
 */
#include "FakeDefaults.h"
#include "FakeReceiver.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "PageCertificate.h"
#include "PageLink.h"
#include "PagePanel.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

using namespace Qt::StringLiterals;

// The window's page panel over https while the receiver runs on: a certificate replaced near its
// end shows its own fingerprint at once, the one the browser will show from now on.
class PagePanelRenewalTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void showsTheNewFingerprint() {
        FakeDefaults defaults;
        L10n::setDefaults(&defaults);
        FakeReceiver receiver(false);
        LanguageSettings language(defaults);
        QDateTime now = QDateTime::currentDateTimeUtc();
        PageLink::Options options;
        options.certificate = PageCertificate::generate(u"desk"_s, now);
        // Captured by reference: assigning to now below moves the link's time as well.
        options.clock = [&now] { return now; };
        options.renewCertificate = [](const QDateTime &at) {
            return PageCertificate::generate(u"desk"_s, at);
        };
        PageLink page(receiver.model->link(), PeerLink::InputHandler{}, options);
        QVERIFY(page.start());
        page.setHost(u"desk.local"_s, true);
        {
            // The inner scope destroys the panel before the language defaults are taken away.
            PagePanel panel(page, language);
            panel.show();
            const auto shown = [&] {
                // The label breaks lines where the fingerprint has a colon; text() returns a copy,
                // so the label keeps its breaks.
                return panel.fingerprintLabel()->text().replace(u'\n', u':');
            };
            const QString first = page.fingerprint();
            QCOMPARE(shown(), first);

            now = now.addDays(PageCertificate::validDays);
            QVERIFY(page.renewCertificate());
            QVERIFY(page.fingerprint() != first);
            // No events are processed in between, so the label must change within
            // renewCertificate().
            QCOMPARE(shown(), page.fingerprint());
            QCOMPARE(panel.fingerprintLabel()->accessibleDescription(), page.fingerprint());
            QVERIFY(panel.fingerprintLabel()->isVisible());
        }
        L10n::setDefaults(nullptr);
    }
};

QTEST_MAIN(PagePanelRenewalTest)
#include "tst_page_panel_renewal.moc"
