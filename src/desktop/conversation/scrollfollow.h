#pragma once

#include "desktop/style/motion.h"

namespace kestrel {

// Where the transcript's scroll position goes, decided apart from the scroll bar. It follows the
// end of the conversation while the reader stays there; asked to, it glides to the end over the
// standard duration, and while a glide runs every further change moves that glide's goal instead
// of starting another, so a stream of updates costs one glide. The reader moving the view ends
// the glide, and follows again only from the end. Positions are pixels from the top, the end is
// the largest position; times are seconds on the owner's clock.
class ScrollFollow {
public:
    enum class Move { jump, glide };

    bool following() const { return m_following; }
    // Where the view is to be shown at `now`.
    int position(double now) const;
    bool gliding(double now) const { return m_position.running(now); }

    // The end moved (the content grew or shrank, the view was resized). A follower stays at the
    // end: a running glide heads for the new end and still lands when it was due, otherwise the
    // view is pinned to it at once.
    // Whoever is not following keeps their place, only held inside the new end.
    void endMoved(int end, double now);
    // Follows again and goes to the end: gliding, or at once (a transcript being loaded, or less
    // motion asked for).
    void toEnd(int end, double now, Move move);
    // The reader put the view at `position`: a glide stops there, and the view follows from the
    // end (within a few pixels of it) only.
    void readerMoved(int position, int end);

    // How close to the end counts as at the end.
    static constexpr int slack = 4;

private:
    Transition m_position;
    int m_end = 0;
    bool m_following = true;
};

} // namespace kestrel
