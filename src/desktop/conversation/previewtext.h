#pragma once

#include <QString>
#include <QStringList>

#include <compare>

namespace kestrel {

// A tool preview's text as the reader handles it: a selection over its lines and a sideways
// scroll for lines longer than the box. Pure, so the drawn preview and its tests share it.
namespace PreviewText {

struct Position {
    int line = 0;
    int column = 0;
    auto operator<=>(const Position &) const = default;
};

// From where the drag started to where it is now, in either direction.
struct Selection {
    Position anchor;
    Position focus;
    bool isEmpty() const { return anchor == focus; }
    Position start() const { return std::min(anchor, focus); }
    Position end() const { return std::max(anchor, focus); }
    bool operator==(const Selection &) const = default;
};

// The selected text, lines joined with line feeds; positions past a line's end or the last line
// are taken at that end.
QString selected(const QStringList &lines, const Selection &selection);

// The part of `line` a selection covers, as [from, to) columns; empty when it covers none.
std::pair<int, int> columnsOn(const QStringList &lines, const Selection &selection, int line);

// A sideways offset kept within what the longest line leaves to see.
int clampScroll(int offset, int contentWidth, int viewWidth);

// The slim bar under a box that shows part of wider content: a thumb in a track, as wide as
// the part shown (at least `minThumb`), as far along as the scroll.
struct SlimBar {
    int trackLeft = 0;
    int trackWidth = 0;
    int thumbLeft = 0;
    int thumbWidth = 0;
    int contentWidth = 0;
    int viewWidth = 0;
    // The scroll that puts the thumb's left edge at `x`.
    int scrollFor(int x) const;
};
SlimBar slimBar(int trackLeft, int trackWidth, int contentWidth, int viewWidth, int scroll, int minThumb);

} // namespace PreviewText

} // namespace kestrel
