/*
 * Reads and edits the text of an element in another application through asynchronous calls on the
 * accessibility bus. A read sends out several requests at once, gathers their answers in a shared
 * block and reports once, when the last is in. The edits and the caret move go through one helper
 * that turns the reply into done, refused or unanswered. Applications count text in different
 * units, so a read also reports the counting in force. Nothing here converts between units:
 * callers must pass offsets and lengths in the application's own.
 */
#include "AtspiEditableText.h"

#include <QDBusVariant>

#include <algorithm>
#include <limits>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QString textInterface = u"org.a11y.atspi.Text"_s;
const QString editableTextInterface = u"org.a11y.atspi.EditableText"_s;

AtspiRef refOf(const ElementAddress &element) {
    return AtspiRef{element.owner, element.path};
}

// Offsets travel as 32-bit integers.
int wire(qint64 value) {
    // Out-of-range values are clamped, not wrapped: 3000000000 goes out as 2147483647 and not as a
    // negative offset. The int type matters too, since QtDBus derives the argument's D-Bus type
    // from it.
    return int(std::clamp<qint64>(value, std::numeric_limits<int>::min(),
                                 std::numeric_limits<int>::max()));
}

// Unpacks the answer to Properties.Get, which wraps the value in a variant. An error, an empty
// reply or a value that does not convert to a number gives nullopt, so that it cannot pass for a
// real 0.
std::optional<qint64> intProperty(const QDBusMessage &reply) {
    if (!AtspiReply::ok(reply) || reply.arguments().isEmpty())
        return std::nullopt;
    bool ok = false;
    const qint64 value = reply.arguments().first().value<QDBusVariant>().variant().toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

} // namespace

AtspiEditableText::AtspiEditableText(AtspiBus &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus) {}

TextCounting AtspiEditableText::countingOf(const QString &toolkit, const QString &application) {
    // Qt's bridge hands offsets and lengths to QString as they are; GTK 3 and GTK 4, and the
    // ATK bridge of Firefox and Chromium, count characters, with insertion lengths in bytes of
    // UTF-8. LibreOffice takes the length as GTK does but counts its offsets in UTF-16 units.
    if (toolkit.compare(u"Qt"_s, Qt::CaseInsensitive) == 0)
        return TextCounting::utf16Units;
    // Reached only when the toolkit is not Qt: an soffice process that reports Qt is counted in
    // UTF-16 units.
    if (application == u"soffice"_s || application == u"soffice.bin"_s ||
        application.compare(u"libreoffice"_s, Qt::CaseInsensitive) == 0)
        return TextCounting::libreOffice;
    return TextCounting::charactersAndUtf8Bytes;
}

// Calls done with nullopt when the caret, the character count or the toolkit cannot be had. A
// missing selection or application name does not fail the read. With a null element or no bus,
// done runs before this returns.
void AtspiEditableText::readState(const ElementAddress &element, StateHandler done) {
    if (element.isNull() || !m_bus.ensureConnected())
        return done(std::nullopt);
    struct Parts {
        EditableTextState state;
        bool failed = false;
        // One for each request below: two properties, the selection, the toolkit and the
        // application name. It must match their number: too high and done is never called, too low
        // and it is called before all answers are in.
        int pending = 5;
        QString toolkit;
        QString application;
        StateHandler done;
    };
    auto parts = std::make_shared<Parts>();
    parts->done = std::move(done);
    // Every answer, good or bad, must end here exactly once. Each callback holds its own copy of
    // the shared pointer, which keeps the block alive after readState has returned.
    const auto settle = [parts] {
        if (--parts->pending > 0)
            return;
        parts->state.counting = countingOf(parts->toolkit, parts->application);
        const StateHandler handler = std::move(parts->done);
        handler(parts->failed ? std::nullopt : std::optional(parts->state));
    };
    const AtspiRef ref = refOf(element);
    const auto property = [&](const QString &name, auto store) {
        // The callback captures by copy because it runs after this function's locals are gone.
        m_bus.call(ref, u"org.freedesktop.DBus.Properties"_s, u"Get"_s, {textInterface, name},
                   callTimeoutMs, this, [parts, settle, store](const QDBusMessage &reply) {
                       const std::optional<qint64> value = intProperty(reply);
                       if (value)
                           store(parts->state, *value);
                       else
                           parts->failed = true;
                       settle();
                   });
    };
    property(u"CaretOffset"_s, [](EditableTextState &state, qint64 value) { state.caret = value; });
    property(u"CharacterCount"_s,
             [](EditableTextState &state, qint64 value) { state.characterCount = value; });
    // No selection is an error for some toolkits (GTK 4) and (0, 0) for others.
    m_bus.call(ref, textInterface, u"GetSelection"_s, {0}, callTimeoutMs, this,
               [parts, settle](const QDBusMessage &reply) {
                   if (AtspiReply::ok(reply) && reply.arguments().size() >= 2) {
                       parts->state.selectionStart = reply.arguments().at(0).toLongLong();
                       parts->state.selectionEnd = reply.arguments().at(1).toLongLong();
                   }
                   settle();
               });
    m_bus.toolkitOf(element.owner, callTimeoutMs, this,
                    [parts, settle](std::optional<QString> toolkit) {
                        // Without the toolkit, countingOf would fall back to characters and
                        // offsets could be misread, so the read fails instead.
                        if (!toolkit)
                            parts->failed = true;
                        else
                            parts->toolkit = *toolkit;
                        settle();
                    });
    m_bus.applicationNameOf(element.owner, callTimeoutMs, this,
                            [parts, settle](std::optional<QString> name) {
                                // With no name, the counting is decided by the toolkit alone.
                                parts->application = name.value_or(QString());
                                settle();
                            });
}

// Shared path of all changes. An error other than a time-out, or an answer of false, counts as
// refused. After unanswered the text may or may not have changed, so repeating the call could
// apply it twice.
void AtspiEditableText::change(const ElementAddress &element, const QString &interface,
                               const QString &method, const QVariantList &arguments,
                               Handler done) {
    if (element.isNull() || !m_bus.ensureConnected())
        return done(Change::refused);
    m_bus.call(refOf(element), interface, method, arguments, callTimeoutMs, this,
               [done = std::move(done)](const QDBusMessage &reply) {
                   // No answer in time is no refusal: the application may carry the call out
                   // when it comes round to it.
                   if (reply.type() == QDBusMessage::ErrorMessage &&
                       (reply.errorName() == u"org.freedesktop.DBus.Error.NoReply"_s ||
                        reply.errorName() == u"org.freedesktop.DBus.Error.Timeout"_s))
                       return done(Change::unanswered);
                   // The interfaces answer a Boolean; a missing one is taken as done.
                   const bool ok = AtspiReply::ok(reply) &&
                                   (reply.arguments().isEmpty() ||
                                    reply.arguments().first().toBool());
                   done(ok ? Change::done : Change::refused);
               });
}

void AtspiEditableText::deleteText(const ElementAddress &element, qint64 start, qint64 end,
                                   Handler done) {
    change(element, editableTextInterface, u"DeleteText"_s, {wire(start), wire(end)},
           std::move(done));
}

// The offset and the length can be in different units. For "é😀", the length is 6 where UTF-8 bytes
// are counted and 3 in UTF-16 units, while the caret moves on by 2 where offsets count characters.
void AtspiEditableText::insertText(const ElementAddress &element, qint64 offset,
                                   const QString &text, qint64 length, Handler done) {
    change(element, editableTextInterface, u"InsertText"_s, {wire(offset), text, wire(length)},
           std::move(done));
}

void AtspiEditableText::setCaretOffset(const ElementAddress &element, qint64 offset,
                                       Handler done) {
    // The caret belongs to the Text interface, not to EditableText like the two edits above.
    change(element, textInterface, u"SetCaretOffset"_s, {wire(offset)}, std::move(done));
}
