#pragma once

#include "Accessibility.h"

#include <QString>

#include <functional>
#include <optional>

// How a field counts in its text, per quantity: toolkits disagree, and a wrong unit truncates
// the text, inserts garbage after it or leaves the caret short of it.
struct TextCounting {
    enum class Unit { utf8Bytes, codePoints, utf16Units };
    // The length argument of an insertion.
    Unit length = Unit::utf8Bytes;
    // Caret, selection and character count.
    Unit offsets = Unit::codePoints;

    // GTK, and every toolkit that speaks through the ATK bridge (browsers).
    static const TextCounting charactersAndUtf8Bytes;
    // Qt: UTF-16 code units for both.
    static const TextCounting utf16Units;
    // LibreOffice (through the ATK bridge): lengths in UTF-8 bytes, offsets in UTF-16 units.
    static const TextCounting libreOffice;
    friend bool operator==(const TextCounting &, const TextCounting &) = default;
};
inline constexpr TextCounting TextCounting::charactersAndUtf8Bytes{Unit::utf8Bytes,
                                                                   Unit::codePoints};
inline constexpr TextCounting TextCounting::utf16Units{Unit::utf16Units, Unit::utf16Units};
inline constexpr TextCounting TextCounting::libreOffice{Unit::utf8Bytes, Unit::utf16Units};

// Where the caret and the selection of an editable field are, in its own counting.
struct EditableTextState {
    TextCounting counting = TextCounting::charactersAndUtf8Bytes;
    qint64 characterCount = 0;
    // Negative when the field does not tell.
    qint64 caret = -1;
    // The selected range; empty (start == end) when nothing is selected.
    qint64 selectionStart = 0;
    qint64 selectionEnd = 0;
    friend bool operator==(const EditableTextState &, const EditableTextState &) = default;
};

// The editable-text port: changes the text of a focused field in place, without the clipboard
// and without key events. Every call answers through done exactly once, at once or later
// (never after this object is gone), and never waits on the application: one that does not
// answer within the back end's bound gets a failure (a read) or Change::unanswered (a change).
class EditableText {
public:
    // How a change went. An application that did not answer in time may still carry the
    // change out later: the field may or may not hold it.
    enum class Change { done, refused, unanswered };
    using StateHandler = std::function<void(std::optional<EditableTextState> state)>;
    using Handler = std::function<void(Change result)>;

    virtual ~EditableText() = default;
    // Caret, selection, length and counting of the element; absent when it cannot be read.
    virtual void readState(const ElementAddress &element, StateHandler done) = 0;
    // Removes the text between the two offsets.
    virtual void deleteText(const ElementAddress &element, qint64 start, qint64 end,
                            Handler done) = 0;
    // Inserts text at offset; length is text's length in the field's counting.
    virtual void insertText(const ElementAddress &element, qint64 offset, const QString &text,
                            qint64 length, Handler done) = 0;
    virtual void setCaretOffset(const ElementAddress &element, qint64 offset, Handler done) = 0;
};
