/*
 * Feeds fixed tables to the mapping from AT-SPI roles and to the desktop entry lookup, and checks
 * what the X11 classes answer when no display can be reached. initTestCase points the XDG
 * variables at two temporary folders and fills them, so lookups read these entries and not those
 * of the machine. Each _data slot supplies the rows for the slot of the same name. The folders and
 * the environment are shared by the slots, so whatever a slot changes must be restored or be
 * harmless to those that run later.
 */
#include "DeliverNow.h"
#include "AtspiAccessibility.h"
#include "DesktopEntryNames.h"
#include "QtClipboardPasteboard.h"
#include "X11Display.h"
#include "X11SecureInput.h"
#include "X11Workspace.h"
#include "XTestKeyEvents.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atspi/atspi-constants.h>

#include <chrono>
#include <filesystem>

using namespace Qt::StringLiterals;

// How AT-SPI roles become the accessibility port's terms, and how desktop entries name
// applications. Nothing here needs a display.
class tst_X11Mapping final : public QObject {
    Q_OBJECT

private:
    // Stands in for the user's data folder, and m_system for the system's. Both live as long as
    // the test object and are removed with it.
    QTemporaryDir m_home;
    QTemporaryDir m_system;

    // A failed QVERIFY here leaves only this helper: the failure is recorded, but the calling slot
    // goes on. The file is closed when out goes out of scope, so its text is on disk before the
    // caller looks anything up.
    void writeEntry(const QTemporaryDir &dir, const QString &file, const QByteArray &text) {
        QDir(dir.path()).mkpath(u"applications"_s);
        QFile out(dir.filePath(u"applications/"_s + file));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(text);
    }

private Q_SLOTS:
    // Qt Test runs this once before the first test. The variables have to be set before a slot
    // creates its DesktopEntryNames.
    void initTestCase() {
        QVERIFY(m_home.isValid() && m_system.isValid());
        qputenv("XDG_DATA_HOME", m_home.path().toLocal8Bit());
        // The second folder does not exist, so lookups also have to cope with a missing entry in
        // the search path.
        qputenv("XDG_DATA_DIRS", m_system.path().toLocal8Bit() + ":/nonexistent");
        // No StartupWMClass here: the class "Editor" can only be matched through the last part of
        // the file name or the Name.
        writeEntry(m_system, u"org.example.Editor.desktop"_s,
                   "[Desktop Entry]\nType=Application\nName=Editor\nName[zh_CN]=编辑器\n"
                   "Name[de]=Bearbeiter\n");
        // The C++ literal \\s puts \s in the file, the desktop entry escape for a space. The
        // translated name belongs to an action group, so it must not be taken as the application's
        // name.
        writeEntry(m_system, u"mail.desktop"_s,
                   "[Desktop Entry]\nType=Application\nName=Mail\\sReader\n"
                   "StartupWMClass=Thundermail\n[Desktop Action new]\nName[zh_CN]=新邮件\n");
        writeEntry(m_system, u"terminal.desktop"_s,
                   "[Desktop Entry]\nType=Application\nName=System Terminal\n");
        // The user's own entry hides the system's entry of the same file name.
        writeEntry(m_home, u"terminal.desktop"_s,
                   "[Desktop Entry]\nType=Application\nName=My Terminal\n"
                   "Name[zh_Hans]=我的终端\n");
        // StartupWMClass would match the class "Linky", so only the Type keeps this entry from
        // being found.
        writeEntry(m_system, u"link.desktop"_s,
                   "[Desktop Entry]\nType=Link\nName=Not an app\nStartupWMClass=Linky\n");
    }

    void withoutADisplayNothingIsTrustedAndNothingCrashes() {
        // A variable that is not set gives a null QByteArray, which the restoring code below tells
        // apart from one that is set but empty.
        const QByteArray display = qgetenv("DISPLAY");
        const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("DISPLAY");
        // The address is replaced and not unset, because D-Bus clients without the variable may
        // look for a session bus by other means and find the real one.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillcast-test-bus");
        {
            // Declared first because the other objects refer to it: they are destroyed in reverse
            // order, before it. The enclosing block ends all of them before the environment is
            // restored.
            X11Display x11;
            DesktopEntryNames names;
            X11Workspace workspace(x11, names);
            X11SecureInput secureInput(x11);
            XTestKeyEvents keyEvents(x11);
            AtspiAccessibility accessibility([&x11] { return x11.hasXTest(); });
            QVERIFY(!x11.display());
            QVERIFY(!workspace.frontmostApplication());
            // The process id does not come from the X server, so it must be there even without a
            // display.
            QVERIFY(workspace.ownProcessId() > 0);
            // Unable to ask counts as held: never type blind.
            QVERIFY(secureInputNow(secureInput));
            QVERIFY(!keyEvents.isPostingPermitted());
            QVERIFY(!keyEvents.prepareKeyPress(0xff0d, KeyModifiers::none));
            QVERIFY(!accessibility.isProcessTrusted());
            QCOMPARE(accessibility.requestTrust(), Accessibility::TrustRequest::failed);
            QVERIFY(!focusedNow(accessibility, 1));

            // Without a GUI application there is no clipboard to write to.
            QtClipboardPasteboard pasteboard;
            QVERIFY(!pasteboard.setString(u"text"_s, {}));
            QVERIFY(itemsNow(pasteboard)->isEmpty());
        }
        // DISPLAY was only unset, so a null value needs no action. The bus address was
        // overwritten, so it has to be removed again if it was not set before.
        if (!display.isNull())
            qputenv("DISPLAY", display);
        if (bus.isNull())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    }

    // The first five columns are the arguments of describe(), in its order; the last five are the
    // expected fields. Each row must stream its values in column order and in the column's exact
    // type, hence the int() around the role constants.
    void roles_data() {
        QTest::addColumn<int>("atspiRole");
        QTest::addColumn<bool>("singleLine");
        QTest::addColumn<bool>("multiLine");
        QTest::addColumn<bool>("editable");
        QTest::addColumn<bool>("editableInterface");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("subrole");
        QTest::addColumn<bool>("settable");
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<bool>("drawn");

        // This row and the next have the same role and differ only in the line flags, which decide
        // between AXTextField and AXTextArea.
        QTest::newRow("single-line text") << int(ATSPI_ROLE_TEXT) << true << false << true << true
                                          << u"AXTextField"_s << QString() << true << false << false;
        QTest::newRow("multi-line text") << int(ATSPI_ROLE_TEXT) << false << true << true << true
                                         << u"AXTextArea"_s << QString() << true << false << false;
        // With neither line flag set, an entry counts as a single-line field.
        QTest::newRow("entry") << int(ATSPI_ROLE_ENTRY) << false << false << true << true
                               << u"AXTextField"_s << QString() << true << false << false;
        // The editable interface alone does not make the text settable: the editable state is
        // missing, so settable is false while the role stays AXTextField.
        QTest::newRow("read-only text") << int(ATSPI_ROLE_TEXT) << true << false << false << true
                                        << u"AXTextField"_s << QString() << false << false << false;
        QTest::newRow("password") << int(ATSPI_ROLE_PASSWORD_TEXT) << true << false << true << true
                                  << u"AXTextField"_s << u"AXSecureTextField"_s << true << false << false;
        QTest::newRow("combo box") << int(ATSPI_ROLE_COMBO_BOX) << false << false << false << false
                                   << u"AXComboBox"_s << QString() << false << false << false;
        // A terminal is reported as a text area that cannot be set, with its own flag.
        QTest::newRow("terminal") << int(ATSPI_ROLE_TERMINAL) << false << true << false << false
                                  << u"AXTextArea"_s << QString() << false << true << false;
        QTest::newRow("button") << int(ATSPI_ROLE_PUSH_BUTTON) << false << false << false << false
                                << QString() << QString() << false << false << false;
        QTest::newRow("editable web area") << int(ATSPI_ROLE_DOCUMENT_WEB) << false << true << true
                                           << true << u"AXTextArea"_s << QString() << true << false << false;
        // Editable but without the interface: the element still gets a text role, yet settable
        // stays false. In these rows settable is true just where both editable and
        // editableInterface are.
        QTest::newRow("contenteditable without the interface (Chromium)")
            << int(ATSPI_ROLE_SECTION) << false << true << true << false << u"AXTextArea"_s
            << QString() << false << false << false;
        QTest::newRow("editable paragraph") << int(ATSPI_ROLE_PARAGRAPH) << false << false << true
                                            << false << u"AXTextField"_s << QString() << false
                                            << false << false;
        // The same role and line flags as the contenteditable row above. Without the editable
        // state a section is no text element, so its role is empty.
        QTest::newRow("read-only section") << int(ATSPI_ROLE_SECTION) << false << true << false
                                           << false << QString() << QString() << false << false << false;
        // Editors that draw their own text: Emacs focuses a panel, AbiWord a drawing area.
        QTest::newRow("panel (Emacs)") << int(ATSPI_ROLE_PANEL) << false << false << false << false
                                       << QString() << QString() << false << false << true;
        QTest::newRow("drawing area (AbiWord)")
            << int(ATSPI_ROLE_DRAWING_AREA) << false << false << false << false << QString()
            << QString() << false << false << true;
        // A focused frame has no text role either, but unlike a panel or drawing area it must not
        // count as drawn by the application.
        QTest::newRow("window") << int(ATSPI_ROLE_FRAME) << false << false << false << false
                                << QString() << QString() << false << false << false;
    }

    void roles() {
        QFETCH(int, atspiRole);
        QFETCH(bool, singleLine);
        QFETCH(bool, multiLine);
        QFETCH(bool, editable);
        QFETCH(bool, editableInterface);
        // The flags are adjacent bools, so the compiler would not notice if two were swapped; keep
        // the order of the columns.
        const FocusedElement element = AtspiAccessibility::describe(
            atspiRole, singleLine, multiLine, editable, editableInterface);
        // QTEST reads the expected value from the named column in the type of the field, and
        // leaves the slot at the first mismatch.
        QTEST(element.role, "role");
        QTEST(element.subrole, "subrole");
        QTEST(element.selectedTextSettable, "settable");
        QTEST(element.terminal, "terminal");
        QTEST(element.drawnByApplication, "drawn");
    }

    void names_data() {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("name"); // empty: none

        // The tag zh-Hans has to find Name[zh_CN], though the entry spells the locale differently.
        QTest::newRow("reverse-domain file, Chinese")
            << u"editor"_s << u"Editor"_s << u"zh-Hans"_s << u"编辑器"_s;
        QTest::newRow("reverse-domain file, English")
            << u"editor"_s << u"Editor"_s << u"en"_s << u"Editor"_s;
        // The entry has no Name[de_AT], so the lookup must drop the country and take Name[de], not
        // the plain Name.
        QTest::newRow("locale with country falls back to language")
            << u"editor"_s << u"Editor"_s << u"de_AT"_s << u"Bearbeiter"_s;
        // The main group has no Chinese name, so the plain Name is expected, with its escape
        // turned into a space.
        QTest::newRow("StartupWMClass, escaped value")
            << u"thundermail"_s << u"Thundermail"_s << u"zh-Hans"_s << u"Mail Reader"_s;
        // If the system's file were read as well, "System Terminal" could appear. This entry also
        // writes its locale as zh_Hans.
        QTest::newRow("user entry hides system entry")
            << u"terminal"_s << u"Terminal"_s << u"zh-Hans"_s << u"我的终端"_s;
        QTest::newRow("no matching entry") << u"unknown"_s << u"Unknown"_s << u"en"_s << QString();
        QTest::newRow("links are not applications")
            << u"linky"_s << u"Linky"_s << u"en"_s << QString();
        QTest::newRow("no WM_CLASS") << QString() << QString() << u"en"_s << QString();
    }

    void names() {
        QFETCH(QString, instance);
        QFETCH(QString, className);
        QFETCH(QString, language);
        QFETCH(QString, name);
        // A new object for each row, so nothing it has read for one row can affect the next.
        DesktopEntryNames names;
        const std::optional<QString> found = names.nameFor(instance, className, language);
        QCOMPARE(found.value_or(QString()), name);
        // value_or() above makes "none" and an empty name look alike; this check tells them apart.
        QCOMPARE(found.has_value(), !name.isEmpty());
    }

    void newEntryIsSeenWithoutRestart() {
        DesktopEntryNames names;
        // The same object is asked before and after the file appears, so an index it built on the
        // first call must be renewed for the second.
        QVERIFY(!names.nameFor(u"fresh"_s, u"Fresh"_s, u"en"_s));
        writeEntry(m_home, u"fresh.desktop"_s, "[Desktop Entry]\nType=Application\nName=Fresh\n");
        // Folder times may have a resolution of a second: move the time on instead of waiting.
        const std::filesystem::path folder = m_home.filePath(u"applications"_s).toStdString();
        // Without the shift, the folder could carry the same time as at the first lookup, and a
        // check by modification time would miss the new file.
        std::filesystem::last_write_time(folder, std::filesystem::last_write_time(folder) +
                                                     std::chrono::seconds(5));
        QCOMPARE(names.nameFor(u"fresh"_s, u"Fresh"_s, u"en"_s),
                 std::optional<QString>(u"Fresh"_s));
    }
};

// Creates a QCoreApplication and no QGuiApplication, which the clipboard checks above depend on.
QTEST_GUILESS_MAIN(tst_X11Mapping)
#include "tst_x11_mapping.moc"
