#pragma once

#include "desktop/conversation/previewtext.h"
#include "desktop/state/transcriptlayout.h"
#include "desktop/style/designcolors.h"

#include <QAccessible>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QString>

#include <cmath>
#include <limits>

class QPainter;

namespace kestrel {

class TurnController;

// The transcript's fonts, colours and lengths at the view's font and appearance, made once per
// change of either rather than on every row.
struct RowStyle {
    QFont base;
    bool dark = false;
    qreal scale = 1;
    QFont body, callout, footnote, caption, headline, code;

    static RowStyle of(const QFont &base, bool dark);
    QColor c(const AdaptiveColor &a) const { return a.resolve(dark); }
    int s(qreal points) const { return int(std::lround(points * scale)); }
    // The base font at `factor` of its size; the system's fixed-pitch font at that size.
    QFont scaled(qreal factor) const;
    QFont mono(qreal factor) const;
};

// What lies under a point of the transcript.
enum class RowHit { none, reasoning, subagent, file, link, preview, previewText };

struct RowProbe {
    QPoint at;
    RowHit hit = RowHit::none;
    QString payload;
    PreviewText::Position textAt; // previewText: the character the point is at
    QString dragging;             // a preview being selected in: its text is found anywhere
    QString tip;                  // the hover help there, if any
};

// What a row is to a screen reader: its role and texts, and what activating it does (a click's
// finding, `none` for a row that does nothing).
struct RowAccess {
    QAccessible::Role role = QAccessible::StaticText;
    QString name;
    QString value;
    QString hint;
    RowHit press = RowHit::none;
    QString payload;
    bool enabled = true;
    bool live = false; // changes all the time (the working line)
};

// One row as its kind sees it: the conversation it belongs to, which part (or section) it is,
// and the moment it is shown at.
struct RowContext {
    const RowStyle &style;
    const TurnController &turn;
    const QString &id;
    int row = -1; // the part's index in the controller's rows; -1 for a section
    TranscriptLayout::Section section = TranscriptLayout::Section::todos; // a section's kind
    double now = 0; // seconds on the view's clock
    // The characters of the row's text that are selected, [from, to); `to` may be
    // TranscriptRow::toEnd.
    int selectedFrom = 0;
    int selectedTo = 0;
    bool hasSelection() const { return selectedTo > selectedFrom; }
};

// What a row kind asks of the view that shows it.
class RowHost {
public:
    // Frames until nothing moves any more.
    virtual void animate() = 0;
    // A row's height moves with an animation: it is measured again each frame.
    virtual void heightMoving(const QString &id) = 0;
    // Something a row shows arrived later (a preview's colours).
    virtual void refresh() = 0;
    // A spinner was drawn there (viewport coordinates): it turns on the next frames.
    virtual void spinning(const QRectF &where) = 0;

protected:
    ~RowHost() = default;
};

// One kind of transcript row. The view asks each row of a kind for its height, draws it, and
// asks what a point over it is; the gap above a row is the view's. Measuring reads what the row
// shows and where its animations stand, and changes neither: animations move when the row is
// painted or on an event. A kind keeps what it laid out for a row until the row's content, the
// width or the style changes.
class TranscriptRow {
public:
    virtual ~TranscriptRow() = default;

    virtual int measure(const RowContext &c, int width) = 0;
    // `box` is as wide as the column and as tall as the row measured.
    virtual void paint(const RowContext &c, QPainter &p, const QRect &box) = 0;
    virtual void hitTest(const RowContext &c, const QRect &box, RowProbe &probe);
    // The style changed (font or appearance): what was laid out is stale.
    virtual void restyle() {}
    // How much of the row's top (pixels) its last measure left drawn as before its content
    // changed, so the view redraws only the rest; 0 (all of it) by default.
    virtual int unchangedAbove(const RowContext &c) const;

    // The text a reader can select in the row, as drawn at `width` (none by default); offsets
    // below count its characters.
    virtual QString selectable(const RowContext &c, int width);
    // The offset nearest a point of a row drawn in `box`, both in content coordinates.
    virtual int offsetAt(const RowContext &c, const QRect &box, QPoint at);
    // What copying [from, to) gives; the whole row (0 to toEnd) copies what it was written as.
    static constexpr int toEnd = std::numeric_limits<int>::max();
    virtual QString copied(const RowContext &c, int width, int from, int to);

    // The row for assistive technology; nothing (no name) for a row that shows nothing.
    virtual RowAccess accessible(const RowContext &c) = 0;
};

} // namespace kestrel
