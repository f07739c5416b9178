/*
 * Derives the transcript's fonts from one base font and supplies the defaults for row kinds that
 * have no selectable text or links. A kind that overrides selectable() gets working partial copies
 * from copied() without more code.
 */
#include "desktop/conversation/transcriptrow.h"

#include <QFontDatabase>

#include <algorithm>

namespace kestrel {

namespace {

QFont resized(QFont font, qreal points, bool bold = false)
{
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

} // namespace

RowStyle RowStyle::of(const QFont &base, bool dark)
{
    RowStyle style;
    // The base must be set before the calls to scaled() and mono(), which read it. Sizes are
    // relative to 13 points: a 26 point base gives scale 2, callout 24 and code 22. The base needs
    // a size in points, since Qt reports -1 for a font sized in pixels.
    style.base = base;
    style.dark = dark;
    style.scale = base.pointSizeF() / 13.0;
    style.body = base;
    style.callout = style.scaled(12.0 / 13);
    style.footnote = style.scaled(10.0 / 13);
    style.caption = style.scaled(10.0 / 13);
    style.headline = resized(base, base.pointSizeF(), true);
    style.code = style.mono(11.0 / 13);
    return style;
}

QFont RowStyle::scaled(qreal factor) const
{
    return resized(base, base.pointSizeF() * factor);
}

QFont RowStyle::mono(qreal factor) const
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(base.pointSizeF() * factor);
    return font;
}

void TranscriptRow::hitTest(const RowContext &, const QRect &, RowProbe &) {}

int TranscriptRow::unchangedAbove(const RowContext &) const { return 0; }

QString TranscriptRow::selectable(const RowContext &, int) { return {}; }

int TranscriptRow::offsetAt(const RowContext &, const QRect &, QPoint) { return 0; }

QString TranscriptRow::copied(const RowContext &c, int width, int from, int to)
{
    const QString text = selectable(c, width);
    // The end is clamped after the start, so it can't fall before it. With 5 characters, 2 to
    // toEnd becomes 2 to 5 and copies three; 4 to 1 becomes 4 to 4 and copies nothing.
    from = std::clamp(from, 0, int(text.size()));
    to = std::clamp(to, from, int(text.size()));
    return text.mid(from, to - from);
}

} // namespace kestrel
