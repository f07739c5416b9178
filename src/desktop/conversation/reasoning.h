#pragma once

#include "kit/core/date.h"

#include <QString>

#include <optional>

namespace kestrel {

// The state of one reasoning block: live while the model thinks, then a folded head line that
// says how long it took and unfolds on a click.
class ReasoningState {
public:
    static constexpr int liveHeight = 132;
    static constexpr int expandedHeight = 280;

    explicit ReasoningState(Date startedAt) : m_startedAt(startedAt) {}

    bool expanded() const { return m_expanded; }
    const std::optional<double> &elapsed() const { return m_elapsed; }

    // "Thinking…", "Thought for 13s" or "Thought about it".
    QString headTitle(bool active) const;
    QString accessibleLabel(bool active) const;
    // The text window shows while thinking, and when unfolded afterwards.
    bool showsText(bool active) const { return active || m_expanded; }
    // The head line folds and unfolds a finished block only.
    void toggle(bool active);
    // Called when `active` changes: the moment thinking ends gives its duration, once.
    void activeChanged(bool active, Date now);

private:
    Date m_startedAt;
    bool m_expanded = false;
    std::optional<double> m_elapsed;
};

} // namespace kestrel
