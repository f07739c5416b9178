/*
 * Computes selections and sideways scrolling for a tool preview from plain numbers and strings.
 * Both selection functions first put the ends in order and clamp them to the text, so a drag may
 * run backwards or past the edges. slimBar turns a scroll into a thumb position, and scrollFor
 * does the reverse.
 */
#include "desktop/conversation/previewtext.h"

#include <algorithm>

namespace kestrel::PreviewText {
namespace {

Position clamp(const QStringList &lines, Position at)
{
    if (lines.isEmpty())
        return {};
    if (at.line < 0)
        return {0, 0};
    if (at.line >= lines.size())
        return {int(lines.size()) - 1, int(lines.constLast().size())};
    at.column = std::clamp(at.column, 0, int(lines[at.line].size()));
    return at;
}

} // namespace

QString selected(const QStringList &lines, const Selection &selection)
{
    const Position from = clamp(lines, selection.start());
    const Position to = clamp(lines, selection.end());
    // With no lines both ends clamp to the same position, so the indexing below never meets an
    // empty list.
    if (from == to)
        return {};
    if (from.line == to.line)
        return lines[from.line].mid(from.column, to.column - from.column);
    QStringList out{lines[from.line].mid(from.column)};
    for (int l = from.line + 1; l < to.line; ++l)
        out.append(lines[l]);
    out.append(lines[to.line].left(to.column));
    return out.join(u'\n');
}

// A blank line inside a selection also gives an empty range, just as an unselected line does.
std::pair<int, int> columnsOn(const QStringList &lines, const Selection &selection, int line)
{
    if (line < 0 || line >= lines.size())
        return {0, 0};
    const Position from = clamp(lines, selection.start());
    const Position to = clamp(lines, selection.end());
    if (line < from.line || line > to.line || from == to)
        return {0, 0};
    const int first = line == from.line ? from.column : 0;
    const int last = line == to.line ? to.column : int(lines[line].size());
    return {first, std::max(first, last)};
}

int clampScroll(int offset, int contentWidth, int viewWidth)
{
    return std::clamp(offset, 0, std::max(0, contentWidth - viewWidth));
}

SlimBar slimBar(int trackLeft, int trackWidth, int contentWidth, int viewWidth, int scroll, int minThumb)
{
    SlimBar bar{trackLeft, trackWidth, trackLeft, trackWidth, contentWidth, viewWidth};
    if (contentWidth <= viewWidth || trackWidth <= 0)
        return bar;
    // The products are taken in 64 bits because two ints can overflow. A track of 100, a view of
    // 200 and content of 800 give a thumb of 25, raised to 30 if minThumb is 30. At scroll 300 of
    // 600 it then stands 35 along the free 70.
    bar.thumbWidth = std::min(trackWidth, std::max(minThumb, int(qint64(trackWidth) * viewWidth / contentWidth)));
    const int range = contentWidth - viewWidth;
    bar.thumbLeft = trackLeft + int(qint64(trackWidth - bar.thumbWidth) * clampScroll(scroll, contentWidth, viewWidth) / range);
    return bar;
}

int SlimBar::scrollFor(int x) const
{
    // The reverse of slimBar: 35 along a free 70, with 600 to scroll, gives 300. A thumb that
    // fills its track leaves nothing to drag, and dividing by zero is avoided.
    const int free = trackWidth - thumbWidth;
    if (free <= 0)
        return 0;
    const int along = std::clamp(x - trackLeft, 0, free);
    return int(qint64(along) * std::max(0, contentWidth - viewWidth) / free);
}

} // namespace kestrel::PreviewText
