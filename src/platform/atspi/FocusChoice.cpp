/*
 * Tells focus left in a past window from current focus, and ranks a search's focused elements by
 * one summed score.
 */
#include "FocusChoice.h"

namespace {

// Above any depth a search reaches.
constexpr int activeWindowBonus = 1000;
constexpr int textualBonus = 500;

} // namespace

bool FocusChoice::inPastWindow(const std::optional<QString> &window, bool windowSaysActive,
                               const QSet<QString> &activeWindows) {
    return window && !window->isEmpty() && !windowSaysActive && !activeWindows.isEmpty() &&
           !activeWindows.contains(*window);
}

void FocusChoice::Ranking::add(const Candidate &candidate) {
    // In the active window, a text field at depth 8 scores 1508 and its viewport at depth 9 only
    // 1009.
    const int rank = candidate.depth + (candidate.inActiveWindow ? activeWindowBonus : 0) +
                     (candidate.textual ? textualBonus : 0);
    // Of equal ranks the first added stays.
    if (rank > m_bestRank) {
        m_best = candidate;
        m_bestRank = rank;
    }
}

std::optional<FocusChoice::Candidate> FocusChoice::Ranking::best() const {
    if (m_best && m_sawActiveWindow && !m_best->inActiveWindow)
        return std::nullopt;
    return m_best;
}
