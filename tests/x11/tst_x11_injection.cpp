#include "AtspiAccessibility.h"
#include "DesktopEntryNames.h"
#include "L10n.h"
#include "QtClipboardPasteboard.h"
#include "Scheduler.h"
#include "DeliverNow.h"
#include "TextInjector.h"
#include "X11Desktop.h"
#include "X11SelectionReader.h"
#include "X11TestSupport.h"
#include "X11Workspace.h"
#include "XTestKeyEvents.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRasterWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <signal.h>

using namespace Qt::StringLiterals;

namespace {

// Keysyms the tests press themselves.
constexpr quint32 shiftL = 0xffe1;
constexpr quint32 backSpace = 0xff08;

// Writes through the pasteboard port.
enum class Write { clear, setString, writeItems, clearThenSet, clearOurs };

bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

} // namespace

// TextInjector with the real X11 back ends, typing into an application of its own under Xvfb
// (scripts/with-x11 provides the display, the session and accessibility buses and a window
// manager).
class tst_X11Injection final : public QObject {
    Q_OBJECT

private:
    X11Display m_display;
    DesktopEntryNames m_names;
    X11Workspace m_workspace{m_display, m_names};
    AtspiAccessibility m_accessibility{[this] { return m_display.hasXTest(); }};
    X11SecureInput m_secureInput{m_display};
    XTestKeyEvents m_keyEvents{m_display};
    QtClipboardPasteboard m_pasteboard;
    QtScheduler m_scheduler;
    TextInjector m_injector{m_workspace, m_accessibility, m_secureInput,
                            m_keyEvents, m_pasteboard,    m_scheduler};

    static bool withoutWindowManager() { return qEnvironmentVariable("QC_X11_NO_WM") == u"1"_s; }

    QProcess m_target;
    QByteArray m_targetOutput;
    qint64 m_targetPid = 0;
    QProcess m_clipboardOwner; // xclip serving what the user copied
    QTemporaryDir m_files;

    bool sendCommand(const QByteArray &command, const QByteArray &expectedPrefix,
                     QByteArray *reply = nullptr) {
        m_targetOutput.clear();
        m_target.write(command + '\n');
        qsizetype at = -1;
        const bool ok = waitUntil([&] {
            m_targetOutput += m_target.readAllStandardOutput();
            at = m_targetOutput.indexOf(expectedPrefix);
            return at >= 0 && m_targetOutput.indexOf('\n', at) >= 0;
        });
        if (ok && reply)
            *reply = m_targetOutput.mid(at, m_targetOutput.indexOf('\n', at) - at);
        return ok;
    }

    QJsonObject fields() {
        QByteArray reply;
        if (!sendCommand("dump", "{", &reply))
            return {};
        return QJsonDocument::fromJson(reply).object();
    }
    QString field(const QString &name) { return fields().value(name).toString(); }

    // Focuses a field of the target and waits until accessibility reports it.
    bool focus(const QByteArray &name, const std::function<bool(const FocusedElement &)> &is) {
        // Tests run alone still find accessibility on.
        if (!m_accessibility.isProcessTrusted())
            m_accessibility.requestTrust();
        if (!sendCommand("focus " + name, "focused " + name))
            return false;
        return waitUntil([&] {
            const std::optional<FocusedElement> element =
                focusedNow(m_accessibility, m_targetPid);
            return element && is(*element);
        });
    }
    bool focusLine() {
        return focus("line", [](const FocusedElement &e) {
            return e.role == u"AXTextField"_s && e.subrole.isEmpty();
        });
    }
    bool focusMulti() {
        return focus("multi", [](const FocusedElement &e) { return e.role == u"AXTextArea"_s; });
    }

    QByteArray xclipOut(const QString &type) {
        QProcess xclip;
        xclip.start(u"xclip"_s, {u"-o"_s, u"-selection"_s, u"clipboard"_s, u"-t"_s, type});
        // Our own process may be the owner: keep serving while xclip asks.
        if (!waitUntil([&] { return xclip.state() == QProcess::NotRunning; }))
            xclip.kill();
        xclip.waitForFinished(1000);
        return xclip.readAllStandardOutput();
    }

    // Puts content on the clipboard from another client, as a user's copy would.
    bool userCopies(const QString &type, const QByteArray &bytes) {
        stopClipboardOwner();
        const QString file = m_files.filePath(u"copied"_s);
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            return false;
        out.close();
        m_clipboardOwner.start(u"xclip"_s, {u"-quiet"_s, u"-selection"_s, u"clipboard"_s, u"-t"_s,
                                            type, u"-i"_s, file});
        return waitUntil([&] { return xclipOut(u"TARGETS"_s).contains(type.toUtf8()); });
    }
    void stopClipboardOwner() {
        if (m_clipboardOwner.state() != QProcess::NotRunning) {
            m_clipboardOwner.kill();
            m_clipboardOwner.waitForFinished(2000);
        }
    }

    bool clearFields() { return sendCommand("clear", "cleared"); }

    static QByteArray pngBytes() {
        QImage image(7, 5, QImage::Format_RGB32);
        image.fill(QColor(200, 30, 90));
        image.setPixel(3, 2, qRgb(1, 2, 3));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run inside scripts/with-x11");
        QVERIFY(m_files.isValid());
        QVERIFY(m_display.display());
        if (withoutWindowManager())
            return;

        // A desktop entry names the target, as an installed application has one.
        const QString applications = qEnvironmentVariable("XDG_DATA_HOME") + u"/applications"_s;
        QVERIFY(QDir().mkpath(applications));
        QFile entry(applications + u"/qc-x11-target.desktop"_s);
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Injection Target\n"
                    "Name[zh_CN]=注入目标\nExec=qc_x11_target\n");
        entry.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_s, u"1"_s);
        environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        m_target.setProcessEnvironment(environment);
        m_target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_target.start(QStringLiteral(QC_X11_TARGET), {});
        QVERIFY(m_target.waitForStarted());
        QByteArray ready;
        QVERIFY(waitUntil(
            [&] {
                m_targetOutput += m_target.readAllStandardOutput();
                return m_targetOutput.contains("ready ") && m_targetOutput.endsWith('\n');
            },
            15000));
        m_targetPid =
            m_targetOutput.mid(m_targetOutput.indexOf("ready ") + 6).trimmed().toLongLong();
        QCOMPARE(m_targetPid, m_target.processId());
    }

    void cleanupTestCase() {
        stopClipboardOwner();
        if (m_target.state() != QProcess::NotRunning) {
            m_target.write("quit\n");
            if (!m_target.waitForFinished(3000))
                m_target.kill();
            m_target.waitForFinished(1000);
        }
    }

    // Run alone on a desktop without a window manager (tst_x11_injection_no_wm).
    void frontmostWithoutAWindowManager() {
        if (!withoutWindowManager())
            QSKIP("needs a desktop without a window manager (QC_X11_NO_WM=1)");
        X11TestClient client;
        QVERIFY(!m_workspace.frontmostApplication());
        const unsigned long window = client.showBareWindow("qc-bare", "QcBare");
        QVERIFY(window);
        client.focusChildOf(window);
        // The top-level window above the focused child, its process told by its client id.
        const std::optional<RunningApplication> front = m_workspace.frontmostApplication();
        QVERIFY(front);
        QCOMPARE(front->processId, m_workspace.ownProcessId());
        QCOMPARE(front->localizedName, std::optional<QString>(u"QcBare"_s));
        client.destroyWindow(window);
        QVERIFY(waitUntil([&] { return !m_workspace.frontmostApplication(); }));
    }

    // Runs first: the desktop starts with accessibility off.
    void trustFollowsTheAccessibilitySwitch() {
        if (!m_accessibility.isProcessTrusted()) {
            QCOMPARE(pasteNow(m_injector, u"never"_s),
                     (DeliveryOutcome{false, L10n::text(u"Mac 尚未授予辅助功能权限"_s)}));
            QCOMPARE(
                m_injector.requestAccess(),
                L10n::text(u"已开启辅助功能；请重新启动在此之前打开的 App，使其输入框可被识别"_s));
        }
        QVERIFY(m_injector.isTrusted());
        QCOMPARE(m_accessibility.requestTrust(), Accessibility::TrustRequest::alreadyEnabled);
        QCOMPARE(m_injector.requestAccess(), QString());
    }

    void frontmostIsTheTargetNamedByItsDesktopEntry() {
        QVERIFY(focusLine());
        const std::optional<RunningApplication> application = m_workspace.frontmostApplication();
        QVERIFY(application);
        QCOMPARE(application->processId, m_targetPid);
        const QString expected =
            L10n::languageCode() == u"zh-Hans"_s ? u"注入目标"_s : u"Injection Target"_s;
        QCOMPARE(application->localizedName, std::optional<QString>(expected));
        QVERIFY(m_workspace.ownProcessId() != m_targetPid);
    }

    void windowWithoutPidIsToldByItsClient() {
        // No _NET_WM_PID: the X resource extension names the client's process, and without a
        // desktop entry the WM_CLASS class is the name.
        X11TestClient client;
        const unsigned long window = client.showBareWindow("qc-bare", "QcBare");
        QVERIFY(window);
        QVERIFY(waitUntil([&] {
            const std::optional<RunningApplication> front = m_workspace.frontmostApplication();
            return front && front->processId == m_workspace.ownProcessId();
        }));
        QCOMPARE(m_workspace.frontmostApplication()->localizedName,
                 std::optional<QString>(u"QcBare"_s));
        client.destroyWindow(window);
        QVERIFY(focusLine());
    }

    void focusedElementsAreDescribed_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("subrole");
        QTest::addColumn<bool>("settable");
        QTest::newRow("line field") << "line"_ba << u"AXTextField"_s << QString() << true;
        QTest::newRow("multi-line field") << "multi"_ba << u"AXTextArea"_s << QString() << true;
        QTest::newRow("password field")
            << "password"_ba << u"AXTextField"_s << u"AXSecureTextField"_s << true;
        QTest::newRow("button") << "button"_ba << QString() << QString() << false;
    }

    void focusedElementsAreDescribed() {
        QFETCH(QByteArray, name);
        QFETCH(QString, role);
        QFETCH(QString, subrole);
        QFETCH(bool, settable);
        QVERIFY(focus(
            name, [&](const FocusedElement &e) { return e.role == role && e.subrole == subrole; }));
        const std::optional<FocusedElement> element = focusedNow(m_accessibility, m_targetPid);
        QVERIFY(element);
        QCOMPARE(element->selectedTextSettable, settable);
        QVERIFY(!element->terminal);
        // Another process has no such element.
        QVERIFY(!focusedNow(m_accessibility, m_workspace.ownProcessId()));
    }

    void pastedTextArrivesExactly_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("line field") << "line"_ba << u"  你好, world ✓ "_s;
        QTest::newRow("multi-line field") << "multi"_ba << u"你好, world\nline 2 ✓\n"_s;
    }

    void pastedTextArrivesExactly() {
        QFETCH(QByteArray, name);
        QFETCH(QString, text);
        QVERIFY(clearFields());
        QVERIFY(name == "line" ? focusLine() : focusMulti());
        const DeliveryOutcome outcome = pasteNow(m_injector, text);
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        QVERIFY(outcome.message.contains(
            L10n::languageCode() == u"zh-Hans"_s ? u"注入目标"_s : u"Injection Target"_s));
        QTRY_COMPARE_WITH_TIMEOUT(field(QString::fromLatin1(name)), text, 5000);
        // The clipboard carries the dictation marked for clipboard histories.
        QCOMPARE(xclipOut(u"x-kde-passwordManagerHint"_s), "secret"_ba);
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 5000);
    }

    // The wait of the next key for a paste's fetch ends when another client asks for the text,
    // not when we read our own content.
    void anotherClientsRequestIsSeenAsTheFetch() {
        QVERIFY(m_pasteboard.setString(u"fetch me"_s, {}));
        bool fetched = false;
        m_pasteboard.whenFetched([&fetched] { fetched = true; });
        QVERIFY(itemsNow(m_pasteboard).has_value());
        QTest::qWait(50);
        QVERIFY(!fetched);
        QCOMPARE(xclipOut(u"UTF8_STRING"_s), "fetch me"_ba);
        QVERIFY(waitUntil([&] { return fetched; }));
        // A new write drops the waiters of the old content.
        fetched = false;
        m_pasteboard.whenFetched([&fetched] { fetched = true; });
        QVERIFY(m_pasteboard.setString(u"newer"_s, {}));
        QCOMPARE(xclipOut(u"UTF8_STRING"_s), "newer"_ba);
        QTest::qWait(50);
        QVERIFY(!fetched);
        m_pasteboard.clearContents();
    }

    void formatsCountOnlyForTheAskersProcess_data() {
        QTest::addColumn<bool>("targetKnown");
        QTest::newRow("the target's process") << true;
        // Where the target's process is not known, anybody's request may be the target's.
        QTest::newRow("the target not known") << false;
    }

    // A clipboard manager (here another xclip) asking for our formats before the terminal does
    // is not the terminal having heard them.
    void formatsCountOnlyForTheAskersProcess() {
        QFETCH(bool, targetKnown);
        QVERIFY(m_pasteboard.setString(u"dictated"_s, {}));
        bool written = false;
        m_pasteboard.whenWritten([&written](bool ok) { written = ok; });
        QVERIFY(waitUntil([&] { return written; }));
        // The target, started now so that its process is known, asks once told to.
        QProcess target;
        target.start(u"sh"_s, {u"-c"_s, u"read go; exec xclip -o -selection clipboard -t TARGETS"_s});
        QVERIFY2(target.waitForStarted(10000), "the target did not start");
        const auto stop = qScopeGuard([&] {
            target.kill();
            target.waitForFinished(3000);
        });
        bool heardByAnyone = false, heardByTarget = false;
        m_pasteboard.whenOffered(0, [&] { heardByAnyone = true; });
        m_pasteboard.whenOffered(targetKnown ? target.processId() : 0,
                                 [&] { heardByTarget = true; });
        QVERIFY2(xclipOut(u"TARGETS"_s).contains("UTF8_STRING"), "the manager got no formats");
        QVERIFY2(waitUntil([&] { return heardByAnyone; }), "the manager's request was not seen");
        QCOMPARE(heardByTarget, !targetKnown);
        target.write("go\n");
        QVERIFY2(waitUntil([&] { return heardByTarget; }), "the target's request was not seen");
        // It may ask more of us before it ends: the loop keeps serving.
        QVERIFY(waitUntil([&] { return target.state() == QProcess::NotRunning; }, 10000));
        QVERIFY(target.readAllStandardOutput().contains("UTF8_STRING"));
        // Told at once for an asker heard before.
        bool again = false;
        m_pasteboard.whenOffered(targetKnown ? target.processId() : 0, [&] { again = true; });
        QVERIFY(waitUntil([&] { return again; }));
        m_pasteboard.clearContents();
    }

    // The answer to a request for the formats goes out on Qt's connection, a paste chord on
    // another: whoever waited for the answer may send only once the asker is sure to have it
    // first. A race, so many rounds.
    void formatsReachTheAskerBeforeAnythingSentAfter() {
        X11FormatsAsker asker;
        QVERIFY(asker.isOpen());
        for (int round = 0; round < 40; ++round) {
            QVERIFY(m_pasteboard.setString(u"round %1"_s.arg(round), {}));
            bool written = false;
            m_pasteboard.whenWritten([&written](bool ok) { written = ok; });
            QVERIFY(waitUntil([&] { return written; }));
            bool heard = false;
            m_pasteboard.whenOffered(0, [&] {
                asker.sendLater();
                heard = true;
            });
            asker.ask();
            QVERIFY2(waitUntil([&] { return heard; }), qPrintable(u"round %1: not heard"_s.arg(round)));
            QVERIFY2(asker.first() == X11FormatsAsker::First::answer,
                     qPrintable(u"round %1: the later message came first"_s.arg(round)));
        }
        m_pasteboard.clearContents();
    }

    void clipboardComesBackAfterThePaste_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("text") << u"text/plain"_s << u"剪贴板里的 text ✓"_s.toUtf8();
        QTest::newRow("image") << u"image/png"_s << pngBytes();
    }

    void clipboardComesBackAfterThePaste() {
        QFETCH(QString, type);
        QFETCH(QByteArray, bytes);
        QVERIFY(clearFields());
        QVERIFY(userCopies(type, bytes));
        QVERIFY(focusMulti());

        const DeliveryOutcome outcome = pasteNow(m_injector, u"dictated"_s);
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"dictated"_s, 5000);
        QCOMPARE(xclipOut(u"UTF8_STRING"_s), "dictated"_ba);

        // Put back 1.5 s later, byte for byte, by us now that the copying client has gone.
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 5000);
        QCOMPARE(xclipOut(type), bytes);
        QVERIFY(xclipOut(u"TARGETS"_s).contains(type.toUtf8()));
        QVERIFY(!xclipOut(u"TARGETS"_s).contains("x-kde-passwordManagerHint"));
    }

    // Another application's copy in several formats comes back in every one of them, byte for
    // byte (also bytes that are no text).
    void clipboardOfSeveralFormatsComesBack() {
        stopClipboardOwner();
        QVERIFY(clearFields());
        QVERIFY(sendCommand("copy", "copied"));
        const QByteArray targets = xclipOut(u"TARGETS"_s);
        QList<QByteArray> types;
        for (const QByteArray &type : targets.split('\n')) {
            if (!type.isEmpty() && type != "TARGETS" && type != "MULTIPLE" && type != "TIMESTAMP" &&
                type != "SAVE_TARGETS")
                types << type;
        }
        QVERIFY(types.contains("text/html") && types.contains("application/x-qc-bytes"));
        QMap<QByteArray, QByteArray> before;
        for (const QByteArray &type : types)
            before.insert(type, xclipOut(QString::fromLatin1(type)));
        QVERIFY(focusMulti());
        QVERIFY(pasteNow(m_injector, u"dictated"_s).success);
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"dictated"_s, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 5000);
        QMap<QByteArray, QByteArray> after;
        for (const QByteArray &type : types)
            after.insert(type, xclipOut(QString::fromLatin1(type)));
        QCOMPARE(after, before);
    }

    // An owner that lists formats but delivers none is given up after its first silence,
    // instead of being waited for once per format.
    void stalledClipboardOwnerIsNotWaitedForPerFormat() {
        stopClipboardOwner();
        QVERIFY(clearFields());
        QVERIFY(focusLine());
        const qint64 count = m_pasteboard.changeCount();
        X11StalledClipboardOwner owner({"text/plain;charset=utf-8", "text/html", "image/png",
                                        "application/x-qc-one", "application/x-qc-two"});
        // Once we have heard of its copy, as of a user's.
        QVERIFY(waitUntil([&] { return owner.owns() && m_pasteboard.changeCount() > count; }));
        const DeliveryOutcome outcome = pasteNow(m_injector, u"past a stalled owner"_s);
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        QTRY_COMPARE_WITH_TIMEOUT(field(u"line"_s), u"past a stalled owner"_s, 5000);
        QCOMPARE(owner.dataRequests(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 5000);
    }

    // An owner that trickles its text in small incremental chunks keeps each step alive but
    // not the read: the paste goes on within the read's whole bound.
    void tricklingClipboardOwnerIsBoundedAsAWhole() {
        stopClipboardOwner();
        QVERIFY(clearFields());
        QVERIFY(focusLine());
        const qint64 count = m_pasteboard.changeCount();
        X11TricklingClipboardOwner owner(64, 400);
        QVERIFY(waitUntil([&] { return owner.owns() && m_pasteboard.changeCount() > count; }));
        QElapsedTimer clock;
        clock.start();
        const DeliveryOutcome outcome = pasteNow(m_injector, u"past a trickling owner"_s);
        const qint64 took = clock.elapsed();
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        QVERIFY2(took < X11SelectionReader::targetsTimeoutMs + X11SelectionReader::totalTimeoutMs,
                 qPrintable(QString::number(took)));
        QVERIFY(owner.chunksSent() >= 2); // it was trickling, not silent
        QTRY_COMPARE_WITH_TIMEOUT(field(u"line"_s), u"past a trickling owner"_s, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 5000);
    }

    void cutOffTransferLeavesNothingBehind_data() {
        QTest::addColumn<bool>("ownerVanishes");
        QTest::newRow("the read's bound") << false;
        QTest::newRow("the owner vanishes") << true;
    }
    // An incremental transfer cut off (by the read's whole bound, or by its owner going) leaves
    // nothing that a later read could take for its own, though an old owner that still runs
    // would go on sending into it.
    void cutOffTransferLeavesNothingBehind() {
        QFETCH(bool, ownerVanishes);
        stopClipboardOwner();
        X11SelectionReader reader;
        using Items = std::optional<QList<PasteboardItem>>;
        const auto readNow = [&reader]() -> std::optional<Items> {
            std::optional<Items> items;
            reader.read([&items](Items read) { items = std::move(read); });
            waitUntil([&items] { return items.has_value(); }, 20000);
            return items;
        };

        auto old = std::make_unique<X11TricklingClipboardOwner>(64, 300);
        QVERIFY2(waitUntil([&] { return old->owns(); }), "the trickling owner never owned");
        std::optional<Items> first;
        reader.read([&first](Items read) { first = std::move(read); });
        if (ownerVanishes) {
            QVERIFY2(waitUntil([&] { return old->chunksSent() >= 2 || first; }),
                     "the trickling owner sent nothing");
            old.reset();
        }
        QVERIFY2(waitUntil([&first] { return first.has_value(); }, 20000),
                 "the cut-off read never ended");
        QVERIFY2(first->has_value(), "the cut-off read lost its list of formats");
        QVERIFY2(!first->value().value(0).contains(u"text/plain"_s),
                 "a cut-off transfer was kept as if whole");

        // The next owner's text comes in chunks while the old owner's next chunk is due.
        const QByteArray fresh = "the new owner's text, read whole: " + QByteArray(160, 'n');
        X11TricklingClipboardOwner next(16, 30, fresh);
        QVERIFY2(waitUntil([&] { return next.owns(); }), "the next owner never owned");
        // On a loaded machine the next transfer may be cut off as well: then its text is not
        // kept. Whatever is kept is the next owner's text exactly.
        bool whole = false;
        for (int attempt = 0; attempt < 5 && !whole; ++attempt) {
            const std::optional<Items> items = readNow();
            QVERIFY2(items.has_value(), "a read never ended");
            QVERIFY2(items->has_value(), "a read lost the list of formats");
            const PasteboardItem item = items->value().value(0);
            if (item.contains(u"text/plain"_s)) {
                QCOMPARE(item.value(u"text/plain"_s), fresh);
                whole = true;
            }
        }
        QVERIFY2(whole, "the next owner's text was never read whole in five reads");
    }

    void emptyClipboardIsEmptiedAgain() {
        stopClipboardOwner();
        m_pasteboard.clearContents();
        QVERIFY(waitUntil([&] { return xclipOut(u"TARGETS"_s).isEmpty(); }));
        QVERIFY(clearFields());
        QVERIFY(focusLine());
        QVERIFY(pasteNow(m_injector, u"alone"_s).success);
        QTRY_COMPARE_WITH_TIMEOUT(field(u"line"_s), u"alone"_s, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 5000);
        QVERIFY(itemsNow(m_pasteboard)->isEmpty());
        QCOMPARE(xclipOut(u"TARGETS"_s), QByteArray());
    }

    // A write through the port has raised the count by one when it returns, and Qt's notices
    // of it (at once or later) do not raise it again.
    void ownWritesAreCountedOnce_data() {
        QTest::addColumn<Write>("write");
        QTest::addColumn<int>("raise");
        QTest::newRow("clear") << Write::clear << 1;
        QTest::newRow("set string") << Write::setString << 1;
        QTest::newRow("write items") << Write::writeItems << 1;
        QTest::newRow("clear, then set string") << Write::clearThenSet << 2;
        QTest::newRow("clear what is ours") << Write::clearOurs << 1;
    }

    void ownWritesAreCountedOnce() {
        QFETCH(Write, write);
        QFETCH(int, raise);
        QVERIFY(userCopies(u"text/plain"_s, "someone else's"_ba));
        if (write == Write::clearOurs)
            QVERIFY(m_pasteboard.setString(u"ours"_s, {}));
        QTest::qWait(200);
        const qint64 before = m_pasteboard.changeCount();
        switch (write) {
        case Write::clear:
        case Write::clearOurs:
            m_pasteboard.clearContents();
            break;
        case Write::setString:
            QVERIFY(m_pasteboard.setString(u"ours"_s, {}));
            break;
        case Write::writeItems:
            m_pasteboard.writeItems({{{u"text/plain"_s, "restored"_ba}}});
            break;
        case Write::clearThenSet:
            m_pasteboard.clearContents();
            QVERIFY(m_pasteboard.setString(u"ours"_s, {}));
            break;
        }
        QCOMPARE(m_pasteboard.changeCount(), before + raise);
        QTest::qWait(300);
        QCOMPARE(m_pasteboard.changeCount(), before + raise);
        // Someone else's copy after our clear still counts.
        QVERIFY(userCopies(u"text/plain"_s, "copied after"_ba));
        QTRY_VERIFY_WITH_TIMEOUT(m_pasteboard.changeCount() > before + raise, 5000);
    }

    void userCopyDuringTheDelayStays() {
        QVERIFY(clearFields());
        QVERIFY(userCopies(u"text/plain"_s, "before"_ba));
        QVERIFY(focusLine());
        QVERIFY(pasteNow(m_injector, u"typed"_s).success);
        QTRY_COMPARE_WITH_TIMEOUT(field(u"line"_s), u"typed"_s, 5000);
        const qint64 countAfterPaste = m_pasteboard.changeCount();
        QVERIFY(userCopies(u"text/plain"_s, "copied meanwhile"_ba));
        QVERIFY(m_pasteboard.changeCount() > countAfterPaste);
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 5000);
        QCOMPARE(xclipOut(u"text/plain"_s), "copied meanwhile"_ba);
    }

    // A clipboard manager puts its last copy back whenever the clipboard is emptied: the
    // dictation must replace the user's copy, and the user's copy the dictation, with no
    // empty moment in between, or the manager's copy of the dictation stays.
    void clipboardManagerKeepsTheUsersCopy() {
        X11TestClient x;
        QVERIFY(x.isOpen());
        QVERIFY2(!x.hasSelectionOwner("CLIPBOARD_MANAGER"), "a clipboard manager runs already");
        QProcess manager;
        manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        manager.setStandardOutputFile(QProcess::nullDevice());
        manager.start(u"xfce4-clipman"_s, {});
        QVERIFY2(manager.waitForStarted(10000),
                 "xfce4-clipman does not start (scripts/install-deps installs it)");
        const auto stop = qScopeGuard([&] {
            manager.kill();
            manager.waitForFinished(2000);
        });
        QVERIFY2(waitUntil([&] { return x.hasSelectionOwner("CLIPBOARD_MANAGER"); }, 30000),
                 "xfce4-clipman did not take the clipboard manager's place in 30 s");
        QVERIFY(userCopies(u"UTF8_STRING"_s, "kept safe"_ba));
        QVERIFY(focusMulti());
        for (int i = 1; i <= 4; ++i) {
            QVERIFY(clearFields());
            const QString text = u"dictated %1"_s.arg(i);
            const DeliveryOutcome outcome = pasteNow(m_injector, text);
            QVERIFY2(outcome.success, qPrintable(outcome.message));
            QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), text, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 10000);
            // Time for the manager to act on what it saw.
            QTest::qWait(500);
            QCOMPARE(xclipOut(u"UTF8_STRING"_s), "kept safe"_ba);
        }
    }

    void remoteKeysActOnTheField() {
        QVERIFY(clearFields());
        QVERIFY(focusMulti());
        QVERIFY(pasteNow(m_injector, u"abc"_s).success);
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"abc"_s, 5000);

        auto press = [&](RemoteKey key) {
            const DeliveryOutcome outcome = sendKeyNow(m_injector, key);
            QVERIFY2(outcome.success, qPrintable(outcome.message));
        };
        press(RemoteKey::left);
        press(RemoteKey::left);
        press(RemoteKey::delete_); // a|bc: deletes the a
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"bc"_s, 5000);
        press(RemoteKey::right);
        press(RemoteKey::enter); // b|c becomes b, newline, c
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"b\nc"_s, 5000);
        press(RemoteKey::up); // to the start of "b"
        press(RemoteKey::right);
        press(RemoteKey::delete_);
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"\nc"_s, 5000);
        press(RemoteKey::down);
        press(RemoteKey::right);
        press(RemoteKey::delete_);
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"\n"_s, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 5000);
    }

    void heldModifiersDoNotLeakIntoThePress() {
        X11TestClient user;
        QVERIFY(user.isOpen());
        QVERIFY(clearFields());
        QVERIFY(focusMulti());
        QVERIFY(pasteNow(m_injector, u"abc"_s).success);
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"abc"_s, 5000);
        // With Shift held, Left would select the c and BackSpace delete it.
        user.setKeyDown(shiftL, true);
        QVERIFY(sendKeyNow(m_injector, RemoteKey::left).success);
        QVERIFY(sendKeyNow(m_injector, RemoteKey::delete_).success);
        user.setKeyDown(shiftL, false);
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"ac"_s, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 5000);
    }

    void keysymMissingFromTheLayoutIsLentASpareKeycode() {
        X11TestClient user;
        QVERIFY(user.isOpen());
        const int code = user.keycodeOf(backSpace);
        QVERIFY(code);
        const QList<quint32> original = user.keysymsOf(code);
        user.setKeysyms(code, {});
        QCOMPARE(user.keycodeOf(backSpace), 0);

        QVERIFY(clearFields());
        QVERIFY(focusMulti());
        QVERIFY(pasteNow(m_injector, u"xyz"_s).success);
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"xyz"_s, 5000);
        QVERIFY(sendKeyNow(m_injector, RemoteKey::delete_).success);
        const QList<int> lent = m_keyEvents.borrowedKeycodes();
        QCOMPARE(lent.size(), 1);
        QCOMPARE(user.keycodeOf(backSpace), lent.first());
        QTRY_COMPARE_WITH_TIMEOUT(field(u"multi"_s), u"xy"_s, 5000);
        // Taken off again once the target has read the key.
        QTRY_VERIFY_WITH_TIMEOUT(m_keyEvents.borrowedKeycodes().isEmpty(), 5000);
        QCOMPARE(user.keycodeOf(backSpace), 0);
        QVERIFY(user.keysymsOf(lent.first()).isEmpty());

        user.setKeysyms(code, original);
        QCOMPARE(user.keycodeOf(backSpace), code);
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 5000);
    }

    // A keycode lent for a press that is never posted, or whose owner goes away before the
    // delayed return, is given back at once.
    void lentKeycodeComesBackWithoutAPress() {
        X11TestClient user;
        QVERIFY(user.isOpen());
        constexpr quint32 f35 = 0xffe0; // no layout has it
        QCOMPARE(user.keycodeOf(f35), 0);
        {
            std::unique_ptr<PreparedKeyPress> press =
                m_keyEvents.prepareKeyPress(f35, KeyModifiers::control);
            QVERIFY(press);
            QCOMPARE(m_keyEvents.borrowedKeycodes().size(), 1);
            QVERIFY(user.keycodeOf(f35) != 0);
        }
        QVERIFY(m_keyEvents.borrowedKeycodes().isEmpty());
        QCOMPARE(user.keycodeOf(f35), 0);

        int lent = 0;
        {
            XTestKeyEvents keyEvents(m_display);
            std::unique_ptr<PreparedKeyPress> press =
                keyEvents.prepareKeyPress(f35, KeyModifiers::none);
            QVERIFY(press);
            lent = keyEvents.borrowedKeycodes().value(0);
            QVERIFY(lent);
            press->post();
            press.reset();
            QCOMPARE(keyEvents.borrowedKeycodes(), QList<int>{lent});
        }
        QCOMPARE(user.keycodeOf(f35), 0);
        QVERIFY(user.keysymsOf(lent).isEmpty());
    }

    void refusalsTypeNothing_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("grab");
        QTest::addColumn<QString>("message");
        QTest::newRow("password field")
            << "password"_ba << false << u"不操作密码框，请选择普通输入框"_s;
        QTest::newRow("button") << "button"_ba << false
                                << u"当前焦点不是可识别的文本输入框，请先点击输入框"_s;
        QTest::newRow("keyboard grab")
            << "line"_ba << true << u"当前启用了安全键盘输入，请切换到普通输入框"_s;
    }

    void refusalsTypeNothing() {
        QFETCH(QByteArray, name);
        QFETCH(bool, grab);
        QFETCH(QString, message);
        QVERIFY(clearFields());
        QVERIFY(userCopies(u"text/plain"_s, "kept"_ba));
        QVERIFY(sendCommand("focus " + name, "focused " + name));
        QVERIFY(waitUntil([&] {
            return focusedNow(m_accessibility, m_targetPid).has_value() &&
                   (name != "password" || focusedNow(m_accessibility, m_targetPid)->subrole ==
                                              u"AXSecureTextField"_s) &&
                   (name != "button" ||
                    focusedNow(m_accessibility, m_targetPid)->role.isEmpty());
        }));
        X11TestClient other;
        if (grab)
            QVERIFY(other.grabKeyboard());
        const qint64 count = m_pasteboard.changeCount();
        QCOMPARE(pasteNow(m_injector, u"must not appear"_s),
                 (DeliveryOutcome{false, L10n::text(message)}));
        QCOMPARE(sendKeyNow(m_injector, RemoteKey::left),
                 (DeliveryOutcome{false, L10n::text(message)}));
        if (grab)
            other.ungrabKeyboard();
        QTest::qWait(300); // what was not typed cannot be awaited; give a stray key time to land
        const QJsonObject texts = fields();
        QCOMPARE(texts.value(u"line"_s).toString(), QString());
        QCOMPARE(texts.value(u"multi"_s).toString(), QString());
        QCOMPARE(texts.value(u"password"_s).toString(), QString());
        QCOMPARE(m_pasteboard.changeCount(), count);
        QCOMPARE(xclipOut(u"text/plain"_s), "kept"_ba);
    }

    void hungApplicationIsRefusedInsteadOfWaitedFor() {
        QVERIFY(clearFields());
        QVERIFY(focusLine());
        QVERIFY(::kill(pid_t(m_targetPid), SIGSTOP) == 0);
        // Each question to the stopped application gives up after its time-out.
        const DeliveryOutcome outcome = pasteNow(m_injector, u"to nobody"_s);
        QVERIFY(::kill(pid_t(m_targetPid), SIGCONT) == 0);
        QCOMPARE(outcome,
                 (DeliveryOutcome{
                     false, L10n::text(u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s)}));
        QVERIFY(!m_injector.restorePending());
        QVERIFY(focusLine());
        QCOMPARE(field(u"line"_s), QString());
    }

    void ownWindowIsRefused() {
        QRasterWindow window;
        window.resize(200, 100);
        window.show();
        window.requestActivate();
        QVERIFY(waitUntil([&] {
            const std::optional<RunningApplication> front = m_workspace.frontmostApplication();
            return front && front->processId == m_workspace.ownProcessId();
        }));
        const QString message = L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s);
        QCOMPARE(pasteNow(m_injector, u"into myself"_s), (DeliveryOutcome{false, message}));
        QCOMPARE(sendKeyNow(m_injector, RemoteKey::enter), (DeliveryOutcome{false, message}));
        window.close();
        QVERIFY(focusLine());
        QCOMPARE(m_workspace.frontmostApplication()->processId, m_targetPid);
    }
};

QTEST_MAIN(tst_X11Injection)
#include "tst_x11_injection.moc"
