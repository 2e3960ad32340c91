#pragma once

#include <QSet>
#include <QString>

#include <optional>

// Which focused element of an application gets the text, from what its windows say. Knows
// nothing of the bus: the inspection feeds it what the application answered.
namespace FocusChoice {

// An element announced or remembered as focused is past when its own window neither says it is
// active nor was heard becoming active, while another window of its application was: the
// user moved to another window of the same application, and the toolkit kept (or has not yet
// taken back) the old window's focus. (Firefox tells its activation on objects that are not
// its windows in the tree, so the window is asked too.) Unknown windows decide nothing.
bool inPastWindow(const std::optional<QString> &window, bool windowSaysActive,
                  const QSet<QString> &activeWindows);

// One focused element that a search of the tree met.
struct Candidate {
    QString element;
    // The top-level window it is in (empty for the application itself).
    QString window;
    int depth = 0;
    bool inActiveWindow = false;
    // Editable or with a text interface: a text field beats its focused viewport (Qt 5).
    bool textual = false;
};

// The candidates of one search, ranked: one in the active window first (browsers keep a
// focused document in each window), then one with text, then the deeper one.
class Ranking {
public:
    void add(const Candidate &candidate);
    // Seen at least one of the application's windows report itself active.
    void sawActiveWindow() { m_sawActiveWindow = true; }
    // The best candidate, none when the only candidates lie in windows other than the active
    // one: that window has no focused element, and a field behind it is not where the user
    // looks.
    std::optional<Candidate> best() const;

private:
    std::optional<Candidate> m_best;
    int m_bestRank = -1;
    bool m_sawActiveWindow = false;
};

} // namespace FocusChoice
