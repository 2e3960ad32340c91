# The focused element of an application as AT-SPI tells it, shared by the tests' field reader
# (atspi_text.py) and the bench's field watcher (bench/apps/field_watch.py).
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# Elements looked at in one search at the most: an application's tree can be huge.
LIMIT = 4000


def focused_in(node, depth=0, seen=None, parent_showing=False):
    """The deepest focused element under node (one with text first), with its rank; (None, -1)
    when there is none.
    A node that is not showing under a shown parent is hidden; GTK 4 tells SHOWING of its
    windows only."""
    seen = seen if seen is not None else [0]
    seen[0] += 1
    if seen[0] > LIMIT or depth > 60:
        return None, -1
    try:
        states = node.get_state_set()
        showing = states.contains(Atspi.StateType.SHOWING)
        if parent_showing and depth > 2 and not showing:
            return None, -1
        # A focused element with text beats a deeper one without (Qt 5 reports its text
        # widget and the widget's viewport below it as focused).
        textual = states.contains(Atspi.StateType.EDITABLE) or "Text" in node.get_interfaces()
        score = depth + (500 if textual else 0)
        best = (node, score) if states.contains(Atspi.StateType.FOCUSED) else (None, -1)
        # A list that manages its descendants may have thousands; a document's few visible
        # paragraphs (LibreOffice) are searched.
        if states.contains(Atspi.StateType.MANAGES_DESCENDANTS) and node.get_child_count() > 64:
            return best
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is None:
                continue
            found = focused_in(child, depth + 1, seen, showing)
            if found[1] > best[1]:
                best = found
        return best
    except Exception:
        return None, -1
