#pragma once

#include "desktop/conversation/previewtext.h"
#include "desktop/state/transcriptlayout.h"
#include "desktop/style/designcolors.h"

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QString>

#include <cmath>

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
};

} // namespace kestrel
