#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

// One pasteboard item: its formats (MIME types) and their bytes.
using PasteboardItem = QMap<QString, QByteArray>;

// The pasteboard port: the desktop's clipboard (on X11 the CLIPBOARD selection, which holds at
// most one item).
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // A counter that rises on every change of the clipboard, this process's own writes
    // included. clearContents, setString and writeItems have raised it by the time they
    // return, and their own change must not raise it again later: a paste compares the count
    // read after its write with the count 1.5 s later to tell whether someone else wrote.
    virtual qint64 changeCount() = 0;
    using ItemsHandler = std::function<void(std::optional<QList<PasteboardItem>> items)>;
    // Reads the current content, every readable format of every item with its bytes (selection
    // pseudo-targets such as TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS left out), and hands it
    // to done exactly once, at once or later (never after this object is gone). An empty
    // clipboard gives an empty list; absent when the clipboard's owner did not answer within
    // the back end's bound. Never waits on the owner: the event loop keeps running.
    virtual void readItems(ItemsHandler done) = 0;
    // Empties the clipboard.
    virtual void clearContents() = 0;
    // Makes text the clipboard's content as plain text, together with extraFormats (format ->
    // bytes, added unchanged to the same item). False when the clipboard did not take it.
    virtual bool setString(const QString &text, const PasteboardItem &extraFormats) = 0;
    // Makes items the clipboard's content, byte for byte. A clipboard that holds a single item
    // merges them into one, an earlier item winning a format that several carry. An empty list
    // leaves the clipboard empty.
    virtual void writeItems(const QList<PasteboardItem> &items) = 0;
    // Calls done once the last write is in effect for other applications, with false when it
    // did not take after all or a later write replaced it first (each write settles only its
    // own waiters); at once where a write is in effect when it returns. Exactly once, never
    // after this object is gone and never from inside another write; never waits on another
    // application.
    virtual void whenWritten(std::function<void(bool written)> done) { done(true); }
    // Calls done once the application of processId has asked for the formats of our last write
    // and the answer has reached it ahead of anything sent to it later (a terminal enables its
    // paste only then), at once where such requests cannot be seen or one has been answered
    // already. An asker whose process cannot be told counts as that application. Never after
    // this object is gone, and never within a write; it may never come, so the caller bounds
    // its wait.
    virtual void whenOffered(qint64 processId, std::function<void()> done) {
        Q_UNUSED(processId);
        done();
    }
    // Calls done when another application next asks for the content of our last write (the
    // paste's target fetching the text), at once where such requests cannot be seen. Never
    // after this object is gone, and never within a write; it may never come (nobody asks, or
    // the content is replaced first), so the caller bounds its wait.
    virtual void whenFetched(std::function<void()> done) { done(); }
    // Where reaching the clipboard borrows the keyboard focus for a moment (wl-clipboard on a
    // compositor without data-control), calls done once none of it is still borrowed and the
    // window it was taken from has it back: a key posted before then reaches nobody. false
    // when that window did not get it back within the back end's bound (the user has moved
    // on). At once (true) where nothing is borrowed. Exactly once, never after this object is
    // gone, never from inside a write.
    virtual void whenFocusReturned(std::function<void(bool returned)> done) { done(true); }
};
