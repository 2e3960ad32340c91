#pragma once

// How received texts enter the focused field.
enum class EntryMethod {
    automatic, // inserted on Wayland, pasted on X11
    insert,    // inserted in place through the field's editable text; pasted where it has none
    paste,     // through the clipboard and the paste chord
};
