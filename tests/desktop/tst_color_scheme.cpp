// The desktop's colour scheme read through a settings portal of the test's own on a private
// D-Bus session bus: the answer, a change, a portal that never answers, none at all.
#include "DesktopColorScheme.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString portalService = u"org.freedesktop.portal.Desktop"_s;
const QString portalPath = u"/org/freedesktop/portal/desktop"_s;

class FakeSettingsPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint scheme = 0;
    bool answer = true;

public Q_SLOTS:
    Q_SCRIPTABLE QDBusVariant Read(const QString &nameSpace, const QString &key) {
        if (!answer) {
            setDelayedReply(true); // and never replies
            return {};
        }
        if (nameSpace != u"org.freedesktop.appearance"_s || key != u"color-scheme"_s) {
            sendErrorReply(u"org.freedesktop.portal.Error.NotFound"_s, u"no such setting"_s);
            return {};
        }
        // As the portal does: the value in a variant, inside the variant of the reply.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }

Q_SIGNALS:
    Q_SCRIPTABLE void SettingChanged(const QString &nameSpace, const QString &key,
                                     const QDBusVariant &value);
};

} // namespace

class TestColorScheme final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_bus;
    QString m_address;

    QDBusConnection connect(const QString &name) {
        return QDBusConnection::connectToBus(m_address, name);
    }

private Q_SLOTS:
    void initTestCase() {
        // A bus without service activation: the session's configuration would start the
        // machine's own portal, which answers for the one that is not there.
        QVERIFY(m_dir.isValid());
        QFile config(m_dir.filePath(u"bus.conf"_s));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                     "<auth>EXTERNAL</auth><policy context=\"default\">"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                     "<allow own=\"*\"/></policy></busconfig>\n");
        config.close();
        m_bus.start(u"dbus-daemon"_s, {u"--config-file"_s, config.fileName(), u"--nofork"_s,
                                        u"--print-address=1"_s});
        if (!m_bus.waitForStarted(5000))
            QSKIP("no dbus-daemon");
        QVERIFY(m_bus.waitForReadyRead(5000));
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
    }
    void cleanupTestCase() {
        m_bus.terminate();
        m_bus.waitForFinished(5000);
    }

    void followsThePortal() {
        QDBusConnection portalBus = connect(u"portal-1"_s);
        FakeSettingsPortal portal;
        portal.scheme = 1;
        QVERIFY(portalBus.registerObject(portalPath, &portal,
                                         QDBusConnection::ExportScriptableSlots |
                                             QDBusConnection::ExportScriptableSignals));
        QVERIFY(portalBus.registerService(portalService));

        DesktopColorScheme scheme(connect(u"client-1"_s));
        QSignalSpy changed(&scheme, &DesktopColorScheme::schemeChanged);
        QVERIFY(changed.wait(5000));
        QCOMPARE(scheme.scheme(), DesktopColorScheme::Scheme::dark);
        QVERIFY(trayPanelIsDark(u"KDE"_s, scheme.scheme()) == std::optional<bool>(true));

        // The user switches to light: the portal says so, the tray glyph turns dark.
        Q_EMIT portal.SettingChanged(u"org.freedesktop.appearance"_s, u"color-scheme"_s,
                                     QDBusVariant(2u));
        QVERIFY(changed.wait(5000));
        QCOMPARE(scheme.scheme(), DesktopColorScheme::Scheme::light);
        QVERIFY(trayPanelIsDark(u"KDE"_s, scheme.scheme()) == std::optional<bool>(false));
        // Other settings change nothing.
        Q_EMIT portal.SettingChanged(u"org.gnome.desktop.interface"_s, u"color-scheme"_s,
                                     QDBusVariant(1u));
        QVERIFY(!changed.wait(300));
        QCOMPARE(scheme.scheme(), DesktopColorScheme::Scheme::light);
        portalBus.unregisterService(portalService);
        QDBusConnection::disconnectFromBus(u"portal-1"_s);
    }

    // A portal that takes the call and never answers stalls nothing and leaves no preference.
    void silentPortalStallsNothing() {
        QDBusConnection portalBus = connect(u"portal-2"_s);
        FakeSettingsPortal portal;
        portal.answer = false;
        QVERIFY(portalBus.registerObject(portalPath, &portal, QDBusConnection::ExportScriptableSlots));
        QVERIFY(portalBus.registerService(portalService));

        QElapsedTimer clock;
        clock.start();
        DesktopColorScheme scheme(connect(u"client-2"_s));
        QVERIFY(clock.elapsed() < 500); // asked, not waited for
        QSignalSpy changed(&scheme, &DesktopColorScheme::schemeChanged);
        QVERIFY(!changed.wait(DesktopColorScheme::timeoutMs + 500));
        QCOMPARE(scheme.scheme(), DesktopColorScheme::Scheme::noPreference);
        portalBus.unregisterService(portalService);
        QDBusConnection::disconnectFromBus(u"portal-2"_s);
    }

    void noPortalNoPreference() {
        DesktopColorScheme scheme(connect(u"client-3"_s));
        QSignalSpy changed(&scheme, &DesktopColorScheme::schemeChanged);
        QVERIFY(!changed.wait(500));
        QCOMPARE(scheme.scheme(), DesktopColorScheme::Scheme::noPreference);
        DesktopColorScheme unconnected(QDBusConnection(u"nothing"_s));
        QCOMPARE(unconnected.scheme(), DesktopColorScheme::Scheme::noPreference);
    }
};

QTEST_MAIN(TestColorScheme)
#include "tst_color_scheme.moc"
