/*
 * Builds and paints two cards, one asking for a permission and one asking questions, on top of the
 * models held in `m_card`. show() passes a request to the model and rebuilds; a click changes the
 * model and, where the card has to look different, throws the whole content away and builds it
 * again from the model's state. Because widgets do not survive this, what must last is kept
 * outside them: typed text and choices in the model, and the keyboard's place in CardFocus, which
 * finds the new widget by its object name. The permission card also animates its height and fades
 * its content in when a rebuild changes the mode.
 */
#include "desktop/conversation/cardwidgets.h"

#include "desktop/conversation/subagent.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/focusring.h"
#include "desktop/style/glyphs.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

bool darkOf(const QWidget *w) { return isDarkPalette(w->palette()); }

// The buttons of both cards: filled with their tint, or outlined.
QPushButton *cardButton(const QString &text, const QWidget *owner, bool filled, const AdaptiveColor &tint)
{
    auto *button = new QPushButton(text);
    const bool dark = darkOf(owner);
    const QColor fill = tint.resolve(dark);
    QColor pressed = fill;
    pressed.setAlphaF(0.75f);
    // The filled look has a transparent 1px border so that it measures the same as the outlined
    // button next to it. An outlined button ignores `tint` and takes its colours from the text,
    // hairline and fill tones.
    const QString look = filled
        ? QStringLiteral("QPushButton { background: %1; color: white; font-weight: 600; border: 1px solid transparent;"
                         " border-radius: 8px; padding: 0 14px; min-height: 26px; }"
                         "QPushButton:pressed { background: %2; } QPushButton:disabled { background: %3; }")
              .arg(styleSheetColor(fill), styleSheetColor(pressed), styleSheetColor(DesignColors::textFaint.resolve(dark)))
        : QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 8px;"
                         " padding: 0 14px; min-height: 26px; } QPushButton:pressed { background: %3; }")
              .arg(styleSheetColor(DesignColors::text.resolve(dark)), styleSheetColor(DesignColors::hairline.resolve(dark)),
                   styleSheetColor(DesignColors::fill.resolve(dark)));
    button->setStyleSheet(look);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel *label(const QString &text, const QWidget *owner, const AdaptiveColor &color, qreal size = 1.0,
              bool semibold = false)
{
    auto *l = new QLabel(text);
    l->setWordWrap(true);
    // Text from a request can hold characters that look like markup; as plain text they show as
    // written.
    l->setTextFormat(Qt::PlainText);
    QFont f = owner->font();
    // `size` is a factor on the owner's point size, so the owner's font must be sized in points:
    // 13 points at 0.8 gives 10.4.
    f.setPointSizeF(f.pointSizeF() * size);
    if (semibold)
        f.setWeight(QFont::DemiBold);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color.resolve(darkOf(owner)));
    l->setPalette(p);
    return l;
}

void paintCard(QFrame *frame, const AdaptiveColor &outline, qreal width)
{
    QPainter p(frame);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = darkOf(frame);
    QPainterPath path;
    // A pen draws half its width on either side of the path. Moving the path in by that half, 0.75
    // for an outline of 1.5, keeps the stroke inside the frame instead of clipped at its edge.
    path.addRoundedRect(QRectF(frame->rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 12, 12);
    p.fillPath(path, DesignColors::surface.resolve(dark));
    p.setPen(QPen(outline.resolve(dark), width));
    p.drawPath(path);
}

QWidget *box(QWidget *inner, const QWidget *owner)
{
    auto *frame = new QFrame;
    frame->setObjectName(QStringLiteral("box"));
    // The selector names the box itself, because the editors and scroll areas put inside are
    // QFrames too and would otherwise take the same background and corners.
    frame->setStyleSheet(QStringLiteral("QFrame#box { background: %1; border-radius: 8px; }")
                             .arg(styleSheetColor(DesignColors::background.resolve(darkOf(owner)))));
    // Text editors and scroll areas both derive from QFrame; their own border goes, since the box
    // already draws the edge.
    if (auto *edit = qobject_cast<QFrame *>(inner))
        edit->setFrameShape(QFrame::NoFrame);
    // A scroll area asks for all the height there is, and would pass that on to the box and the
    // card around it where a column has room to spare (the inspector's Approvals tab): a box is
    // as tall as what it holds.
    inner->setSizePolicy(inner->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(inner);
    return frame;
}

QHBoxLayout *row(std::initializer_list<QWidget *> widgets, bool stretchBeforeLast = false)
{
    auto *layout = new QHBoxLayout;
    layout->setSpacing(8);
    const auto count = widgets.size();
    size_t i = 0;
    for (QWidget *w : widgets) {
        // `i` counts up to the last widget, and the stretch goes in just before it. For three
        // buttons `i` is 3 at the third, which ends up at the right edge while the first two stay
        // left.
        if (stretchBeforeLast && ++i == count)
            layout->addStretch();
        layout->addWidget(w);
    }
    if (!stretchBeforeLast)
        layout->addStretch();
    return layout;
}

// Rebuilding runs inside a click on a button of the old content, so that content goes later.
void clear(QVBoxLayout *layout, QWidget *&content)
{
    // `content` is the caller's own pointer: null before the first build, and pointing to the new
    // empty widget on return.
    if (content) {
        layout->removeWidget(content);
        // Deletion waits for the event loop, and a widget taken out of its layout keeps its place
        // on screen until then, so it has to be hidden or it would show over the new content.
        content->hide();
        content->deleteLater();
    }
    content = new QWidget;
    layout->addWidget(content);
}

// A field that grows with what is written, from `least` to `most` lines, then scrolls.
void growWithText(QPlainTextEdit *edit, int least, int most)
{
    const auto fit = [edit, least, most] {
        // The layout of a plain text edit reports its height in lines, wrapped ones included, and
        // not in pixels. With limits of 2 and 5, one line gives 2 and nine lines give 5.
        const int lines = std::clamp(int(edit->document()->size().height()), least, most);
        edit->setFixedHeight(edit->fontMetrics().lineSpacing() * lines + 16);
    };
    QObject::connect(edit->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, edit, fit);
    // The callers set the text before coming here, so no change signal is due for it and the first
    // height has to be worked out directly.
    fit();
}

// The name of the widget inside `content` that has the keyboard, or none when the keyboard is
// elsewhere. Rebuilt content names its widgets alike, so the same choice gets it back.
std::optional<QString> focusedName(const QWidget *content)
{
    QWidget *focus = QApplication::focusWidget();
    if (!content || !focus || !content->isAncestorOf(focus))
        return std::nullopt;
    // The focused widget may be an unnamed part of a named one, so the search climbs towards
    // `content` and takes the nearest name.
    for (QWidget *w = focus; w && w != content; w = w->parentWidget()) {
        if (!w->objectName().isEmpty())
            return w->objectName();
    }
    // The keyboard is inside the content, on something without a name. This differs from no value
    // at all: CardFocus::place still has to find it a new home.
    return QString();
}

// A choice's patterns under its label, cut at the head: a long one shows how it ends.
class HeadCutLabel final : public QLabel {
public:
    HeadCutLabel(QStringList lines, int maxLines) : m_lines(std::move(lines)), m_maxLines(maxLines)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        // The text follows the width, so the width must not follow the text. With this policy and
        // a minimum width of 0, a long pattern neither widens the card nor stops it from
        // shrinking.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Assistive tools get the full list, whatever the cut leaves on screen.
        setAccessibleName(m_lines.join(u'\n'));
        refit();
    }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        refit();
    }
    // scopeRow sets the fixed-width font after construction, so the cut made in the constructor
    // was measured with another font and has to be made again.
    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange)
            refit();
    }

private:
    void refit()
    {
        const QString shown = CardText::headCut(m_lines, m_maxLines, fontMetrics(), std::max(width(), 1));
        // Setting a text asks for a new layout, which can resize the label and lead back here;
        // stopping when nothing changed ends that circle.
        if (text() != shown)
            setText(shown);
    }

    QStringList m_lines;
    int m_maxLines;
};

// One row of the scope chooser: the choice's mark, its label and its patterns.
QPushButton *scopeRow(const PermissionScope &scope, bool chosen, const QWidget *owner)
{
    const bool dark = darkOf(owner);
    auto *button = new QPushButton;
    // The id in the name lets CardFocus find the same choice again after the rebuild its own click
    // causes.
    button->setObjectName(QStringLiteral("scope:") + scope.id);
    button->setAccessibleName(scope.label);
    button->setCheckable(true);
    button->setChecked(chosen);
    button->setCursor(Qt::PointingHandCursor);
    keepOwnFocusRing(button);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 8px; }"
                                         "QPushButton:focus { border: 1.5px solid %2; }")
                              .arg(styleSheetColor(DesignColors::background.resolve(dark)),
                                   styleSheetColor(DesignColors::accent.resolve(dark))));
    auto *inside = new QHBoxLayout(button);
    inside->setContentsMargins(8, 8, 8, 8);
    inside->setSpacing(8);
    const int mark = QFontMetrics(owner->font()).ascent();
    inside->addWidget(new GlyphLabel(chosen ? Glyph::filledCheck : Glyph::circle,
                                     (chosen ? DesignColors::accent : DesignColors::textMuted).resolve(dark), mark),
                      0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    // One line: a wrapped label would ask for the height of two before the row knows its width.
    QLabel *title = label(scope.label, owner, DesignColors::text, 0.95);
    title->setWordWrap(false);
    texts->addWidget(title);
    auto *patterns = new HeadCutLabel(scope.patterns, CardText::scopePatternLines);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(owner->font().pointSizeF() * 0.8);
    patterns->setFont(mono);
    QPalette muted = patterns->palette();
    muted.setColor(QPalette::WindowText, DesignColors::textMuted.resolve(dark));
    patterns->setPalette(muted);
    texts->addWidget(patterns);
    inside->addLayout(texts, 1);
    // The mark and texts cover the button, so they let the mouse through to it. This has to follow
    // addLayout above, which is what makes the two labels children of the button.
    for (QWidget *child : button->findChildren<QWidget *>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A push button takes its size hint from its own text and icon, not from a layout placed
    // inside it. Without this minimum the row would be too low for its labels.
    button->setMinimumHeight(inside->sizeHint().height());
    return button;
}

} // namespace

// Keeps the last `maxLines` lines and shortens each from the left to fit `width`. Four lines a, b,
// c, d with a limit of 2 leave c and d, and c gets an ellipsis in front to show that lines are
// missing above it. A list within the limit is kept whole and unmarked.
QString CardText::headCut(const QStringList &lines, int maxLines, const QFontMetrics &metrics, int width)
{
    QStringList kept = lines.mid(std::max<qsizetype>(lines.size() - maxLines, 0));
    const bool cut = kept.size() < lines.size();
    for (qsizetype i = 0; i < kept.size(); ++i) {
        QString line = kept[i];
        // The ellipsis is added before the line is fitted, so it counts towards the width; if the
        // line must be shortened as well, it goes with the cut head and a single mark remains.
        if (i == 0 && cut)
            line.prepend(QChar(0x2026));
        kept[i] = metrics.elidedText(line, Qt::ElideLeft, width);
    }
    return kept.join(u'\n');
}

namespace {
constexpr int checkSide = 16;
constexpr int checkGap = 8;
} // namespace

CardCheckBox::Colours CardCheckBox::colours(bool dark)
{
    // The accent is too light a fill on the light card; the text colour reads on both.
    return {DesignColors::textMuted.resolve(dark), DesignColors::text.resolve(dark), DesignColors::text.resolve(dark)};
}

CardCheckBox::CardCheckBox(const QString &text, QWidget *parent) : QCheckBox(text, parent)
{
    setCursor(Qt::PointingHandCursor);
}

QSize CardCheckBox::sizeHint() const
{
    const QFontMetrics fm(font());
    // Matches what paintEvent draws: a text 100 pixels wide asks for 16 + 8 + 100 + 4 = 128. In
    // height the larger of mark and font wins, so neither is clipped.
    return {checkSide + checkGap + fm.horizontalAdvance(text()) + 4, std::max(checkSide, fm.height()) + 4};
}

// Draws mark, focus ring and text without calling the base class, so the platform style adds
// nothing; a state that should be visible has to be drawn here.
void CardCheckBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Colours c = colours(darkOf(this));
    const QRectF box(1, (height() - checkSide) / 2.0, checkSide - 2, checkSide - 2);
    if (isChecked()) {
        QPainterPath path;
        path.addRoundedRect(box, 4, 4);
        p.fillPath(path, c.fill);
        glyph(p, Glyph::check, box.adjusted(2, 2, -2, -2), DesignColors::background.resolve(darkOf(this)));
    } else {
        p.setPen(QPen(c.edge, 1.5));
        // Half the pen's width inwards, so that the outline of an empty box reaches exactly as far
        // as the fill of a checked one.
        p.drawRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
    }
    if (hasFocus()) {
        p.setPen(QPen(DesignColors::accent.resolve(darkOf(this)), 1.5));
        p.drawRoundedRect(box.adjusted(-1.5, -1.5, 1.5, 1.5), 5, 5);
    }
    p.setPen(c.text);
    p.setFont(font());
    p.drawText(QRect(checkSide + checkGap, 0, width() - checkSide - checkGap, height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
}

// Builds no content yet; show() does that once there is a request. The timer gets its interval
// here but runs only while applyModeShift has a shift to carry on.
PermissionCardWidget::PermissionCardWidget(PermissionCard::Reply reply, QWidget *parent)
    : QFrame(parent), m_card({}, std::nullopt, std::move(reply)), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(16, 16, 16, 16);
    m_motion.setInterval(Motion::frame);
    connect(&m_motion, &QTimer::timeout, this, &PermissionCardWidget::applyModeShift);
}

// modeShift, applyModeShift and rebuild read the time from this one clock. Exchanging it during a
// shift would measure the progress against a start taken from another clock.
void PermissionCardWidget::setClock(Motion::Clock clock)
{
    m_clock = std::move(clock);
}

double PermissionCardWidget::modeShift() const
{
    return m_modeShift.value(m_clock());
}

// Sets height and opacity for the present moment. rebuild() calls it once to begin a shift, and
// the timer it starts calls it again for each frame until the shift is over.
void PermissionCardWidget::applyModeShift()
{
    const double now = m_clock();
    const double shift = m_modeShift.value(now);
    auto *fade = m_content ? qobject_cast<QGraphicsOpacityEffect *>(m_content->graphicsEffect()) : nullptr;
    if (!m_modeShift.running(now)) {
        m_motion.stop();
        // The shift pinned minimum and maximum to one value; both are released so that the layout
        // decides the height again and the card can grow with its text fields.
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
        if (fade)
            fade->setEnabled(false);
        return;
    }
    // From the old mode's height to the new one's, the new content fading in over it.
    const int to = hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height();
    // From 200 to 300 pixels, a shift of 0.25 gives 200 + 100 * 0.25 = 225.
    setFixedHeight(int(std::lround(m_fromHeight + (to - m_fromHeight) * shift)));
    // The effect belongs to the content and goes with it. New content arrives without one, also
    // when a rebuild in the same mode falls within a running shift, and gets its own here.
    if (!fade) {
        fade = new QGraphicsOpacityEffect(m_content);
        m_content->setGraphicsEffect(fade);
    }
    fade->setOpacity(shift);
    fade->setEnabled(true);
    // Starting a running timer would begin its interval again, so it is started just once per
    // shift.
    if (!m_motion.isActive())
        m_motion.start();
}

// Has to run before the old content is cleared, since hiding a widget takes the keyboard away from
// it. If the keyboard is elsewhere, no name is stored and place() leaves it alone.
void CardFocus::hold(QFrame *card, const QWidget *content)
{
    m_name = focusedName(content);
    // The pressed button goes with the old content: the keyboard waits on the card meanwhile
    // instead of wandering to the next widget of the window.
    if (m_name)
        card->setFocus(Qt::OtherFocusReason);
}

// Gives the keyboard to the widget named as before, or else to `fallback`. False means that the
// content had the keyboard and neither was found, so the caller must send it elsewhere; true
// includes the case where there was nothing to move.
bool CardFocus::place(QWidget *content, QWidget *fallback)
{
    if (!m_name)
        return true;
    // Taking the name out makes this work once for each hold(); a second call moves nothing.
    const QString name = *std::exchange(m_name, std::nullopt);
    // A null name would make findChild accept any child, so a nameless widget goes straight to the
    // fallback. Pressing the unnamed "Reject…" button thus leads into the redirection field it
    // opens.
    QWidget *same = name.isEmpty() ? nullptr : content->findChild<QWidget *>(name);
    if (QWidget *target = same ? same : fallback) {
        target->setFocus(Qt::OtherFocusReason);
        return true;
    }
    return false;
}

// Makes Tab run from `first` through the focusable widgets of the holders, in the order given.
// `first` must not be null, as its window is compared with each holder's.
void CardTabs::order(QWidget *first, const QList<QWidget *> &holders)
{
    // `m_chain` outlives content that gets rebuilt. A deleted widget reads as null through a
    // QPointer, so a new widget at the same address is not mistaken for it and the chain is set
    // again.
    QList<QPointer<QWidget>> chain{first};
    for (QWidget *holder : holders) {
        // A Tab order is a window's: a holder not yet placed in `first`'s window (a composer the
        // pane has not taken yet) joins the chain when it is, at the next call.
        if (!holder || holder->window() != first->window())
            continue;
        for (QWidget *w : holder->findChildren<QWidget *>()) {
            // Tested as a bit, since the strong and wheel policies contain Tab focus as well;
            // widgets that take focus by click alone stay out.
            if (w->focusPolicy() & Qt::TabFocus)
                chain.append(w);
        }
    }
    if (chain == m_chain)
        return;
    m_chain = chain;
    // Each call places the second widget right after the first, so the pairs have to go from front
    // to back: A to B, then B to C. A chain of one has no pair.
    for (qsizetype i = 0; i + 1 < chain.size(); ++i)
        QWidget::setTabOrder(chain[i], chain[i + 1]);
}

// Decides what the card holds, not whether it is visible. The model must have the new request and
// conversation before rebuild(), which reads everything from it.
void PermissionCardWidget::show(const PermissionRequest &request, int queued, const std::optional<QString> &conversation)
{
    // Every live event of the turn comes here; rebuilding for one that changed nothing on the
    // card would take away the field the reader types in.
    if (m_content && m_card.request() == request && m_queued == queued && m_card.conversation() == conversation)
        return;
    m_card.setRequest(request);
    m_card.setConversation(conversation);
    m_queued = queued;
    rebuild();
}

void PermissionCardWidget::paintEvent(QPaintEvent *)
{
    if (m_card.isHighRisk())
        paintCard(this, AdaptiveColor{DesignColors::warning.light, DesignColors::warning.dark, 0.6}, 1.5);
    else
        paintCard(this, DesignColors::hairline, 1);
}

// Runs after the model has changed. The keyboard's place, the old mode and the old height are
// noted first, because build() replaces what they are read from.
void PermissionCardWidget::rebuild()
{
    CardFocus focus;
    focus.hold(this, m_content);
    // The first build, and one made while the card is hidden, appear at full height without a
    // shift.
    const bool shown = m_content && isVisible();
    // A click handler has already moved the model on by now, so the mode on screen is known only
    // from `m_builtMode`.
    const PermissionCard::Mode before = m_builtMode;
    const int fromHeight = height();
    QWidget *field = nullptr;
    build(field);
    m_builtMode = m_card.mode();
    if (shown && before != m_builtMode) {
        // This is the height at the moment of the click, so a change made during a running shift
        // continues from where the card stands instead of jumping.
        m_fromHeight = fromHeight;
        m_modeShift.jump(0);
        m_modeShift.setTarget(1, m_clock());
        // Applied at once and not at the first timer tick, or the new content would show at full
        // height and opacity for a moment.
        applyModeShift();
    }
    Q_EMIT rebuilt();
    // A choice that opens a field writes there; any other gives the keyboard back to the prompt.
    if (!focus.place(m_content, field))
        Q_EMIT keyboardReleased();
}

// Replaces the content with what the model's mode calls for. `field` is set only when redirecting,
// the one mode that opens a text field; otherwise it stays as the caller passed it.
void PermissionCardWidget::build(QWidget *&field)
{
    clear(m_layout, m_content);
    auto *v = new QVBoxLayout(m_content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(14);
    using Mode = PermissionCard::Mode;

    // Header.
    auto *title = label(m_card.title(), this, DesignColors::text, 1.0, true);
    const int iconSize = QFontMetrics(font()).height();
    auto *icon = new GlyphLabel(m_card.isHighRisk() ? Glyph::triangle : Glyph::hand,
                                (m_card.isHighRisk() ? DesignColors::warning : DesignColors::textMuted).resolve(darkOf(this)),
                                iconSize);
    auto *head = row({icon, title});
    // row() ends in a stretch, so a label added after it sits at the right edge.
    if (const auto queued = PermissionCard::queuedText(m_queued))
        head->addWidget(label(*queued, this, DesignColors::textMuted, 0.8));
    auto *header = new QVBoxLayout;
    header->setSpacing(4);
    header->addLayout(head);
    if (m_card.isSubagentRequest())
        header->addWidget(label(QStringLiteral("\u21B3 ") + SubagentCard::askNote, this, DesignColors::textMuted, 0.8));
    v->addLayout(header);

    // Patterns.
    auto *patterns = label(m_card.patternsText(), this, DesignColors::text, 0.92);
    patterns->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    patterns->setTextInteractionFlags(Qt::TextSelectableByMouse);
    patterns->setWordWrap(false);
    // A long command scrolls sideways in its box rather than widening the card and its column.
    auto *sideways = new QScrollArea;
    sideways->setObjectName(QStringLiteral("patterns"));
    sideways->setFrameShape(QFrame::NoFrame);
    sideways->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sideways->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Keeps the scroll area out of the Tab order, so the keyboard goes on to the controls that
    // answer the request.
    sideways->setFocusPolicy(Qt::NoFocus);
    sideways->setWidgetResizable(true);
    sideways->setWidget(patterns);
    sideways->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // Taken after the font is set, since the height depends on it. It covers the full text, so
    // nothing is left to scroll vertically.
    sideways->setFixedHeight(patterns->sizeHint().height());
    v->addWidget(box(sideways, this));

    // Captured by copy in the handlers below, which run long after this function has returned.
    auto again = [this] { rebuild(); };
    switch (m_card.mode()) {
    case Mode::redirecting: {
        v->addWidget(label(PermissionCard::redirectQuestion, this, DesignColors::textMuted, 0.85, true));
        auto *edit = new QPlainTextEdit;
        edit->setObjectName(QStringLiteral("redirection"));
        edit->setPlaceholderText(PermissionCard::redirectPlaceholder);
        // The model keeps the text, so a rebuild with the field open brings it back. It is filled
        // in before textChanged is connected, so loading it does not write to the model.
        edit->setPlainText(m_card.redirection());
        edit->moveCursor(QTextCursor::End);
        // Tab goes on to "Reject": the editor is a field of a card, not a code editor.
        edit->setTabChangesFocus(true);
        field = edit;
        growWithText(edit, 2, 5);
        connect(edit, &QPlainTextEdit::textChanged, this, [this, edit] { m_card.setRedirection(edit->toPlainText()); });
        v->addWidget(box(edit, this));
        auto *reject = cardButton(QStringLiteral("Reject"), this, true, DesignColors::danger);
        auto *back = cardButton(QStringLiteral("Back"), this, false, DesignColors::text);
        // Giving an answer is not followed by a rebuild here, and the same holds for the three
        // allow buttons; the steps that change what the card shows call `again`.
        connect(reject, &QPushButton::clicked, this, [this] { m_card.rejectWithRedirection(); });
        connect(back, &QPushButton::clicked, this, [this, again] { m_card.back(); again(); });
        v->addLayout(row({reject, back}));
        break;
    }
    case Mode::choosingScope: {
        v->addWidget(label(PermissionCard::scopeHeading, this, DesignColors::textMuted, 0.85, true));
        for (const PermissionScope &scope : m_card.request().scopes.value_or(QList<PermissionScope>{})) {
            QPushButton *option = scopeRow(scope, m_card.scopeID() == scope.id, this);
            // The id is copied, because `scope` refers to a loop element that is gone by the time
            // of the click.
            connect(option, &QPushButton::clicked, this, [this, id = scope.id, again] { m_card.chooseScope(id); again(); });
            v->addWidget(option);
        }
        auto *remember = new CardCheckBox(PermissionCard::rememberToggle);
        remember->setObjectName(QStringLiteral("remember"));
        // Set before the signal is connected. The other way round, restoring a checked box would
        // emit toggled and rebuild the card in the middle of building it.
        remember->setChecked(m_card.remember());
        // The explanation and the button title below are read from the model while building, so a
        // change here needs a rebuild. The object name then returns the keyboard to the new box.
        connect(remember, &QCheckBox::toggled, this, [this, again](bool on) { m_card.setRemember(on); again(); });
        v->addWidget(remember);
        v->addWidget(label(m_card.scopeExplanation(), this, DesignColors::textMuted, 0.85));
        auto *allow = cardButton(m_card.scopeButtonTitle(), this, true, DesignColors::accent);
        allow->setEnabled(m_card.selectedScope().has_value());
        auto *back = cardButton(QStringLiteral("Back"), this, false, DesignColors::text);
        connect(allow, &QPushButton::clicked, this, [this] { m_card.allowScope(); });
        connect(back, &QPushButton::clicked, this, [this, again] { m_card.back(); again(); });
        v->addLayout(row({allow, back}));
        break;
    }
    // Both modes share the note at the top. The confirmation then leaves the switch early, with
    // its question and two buttons in place of the usual row.
    case Mode::confirmingAlways:
    case Mode::standard: {
        if (const auto note = m_card.alwaysNote())
            v->addWidget(label(*note, this, DesignColors::textMuted, 0.85));
        if (m_card.mode() == Mode::confirmingAlways) {
            v->addWidget(label(m_card.alwaysQuestion(), this, DesignColors::textMuted, 0.85));
            auto *yes = cardButton(QStringLiteral("Yes, allow always"), this, true, DesignColors::accent);
            auto *back = cardButton(QStringLiteral("Back"), this, false, DesignColors::text);
            connect(yes, &QPushButton::clicked, this, [this] { m_card.allowAlways(); });
            connect(back, &QPushButton::clicked, this, [this, again] { m_card.back(); again(); });
            v->addLayout(row({yes, back}));
            break;
        }
        auto *once = cardButton(QStringLiteral("Allow Once"), this, true, DesignColors::accent);
        connect(once, &QPushButton::clicked, this, [this] { m_card.allowOnce(); });
        auto *reject = cardButton(QStringLiteral("Reject\u2026"), this, false, DesignColors::text);
        connect(reject, &QPushButton::clicked, this, [this, again] { m_card.startRedirect(); again(); });
        QPushButton *second = nullptr;
        switch (m_card.secondButton()) {
        case PermissionCard::Second::allowWithScope:
            second = cardButton(QStringLiteral("Allow\u2026"), this, false, DesignColors::text);
            connect(second, &QPushButton::clicked, this, [this, again] { m_card.openScopes(); again(); });
            break;
        case PermissionCard::Second::always:
            second = cardButton(QStringLiteral("Always"), this, false, DesignColors::text);
            connect(second, &QPushButton::clicked, this, [this, again] { m_card.askAlways(); again(); });
            break;
        case PermissionCard::Second::none:
            break;
        }
        // The stretch sets the reject button apart at the right edge, with or without a second
        // choice beside "Allow Once".
        v->addLayout(second ? row({once, second, reject}, true) : row({once, reject}, true));
        break;
    }
    }
    // paintEvent picks the outline by the request's risk. Exchanging the child widgets need not
    // repaint the frame itself, so that is asked for here.
    update();
}

QuestionCardWidget::QuestionCardWidget(QuestionCard::Submit submit, QWidget *parent)
    : QFrame(parent), m_card({}, std::nullopt, std::move(submit)), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(16, 16, 16, 16);
}

// As on the permission card, an unchanged request keeps its widgets, and with them the cursor and
// selection in a field being written in.
void QuestionCardWidget::show(const QuestionRequest &request, const std::optional<QString> &conversation)
{
    if (m_content && m_card.request() == request && m_card.conversation() == conversation)
        return;
    m_card.setRequest(request);
    m_card.setConversation(conversation);
    rebuild();
}

void QuestionCardWidget::paintEvent(QPaintEvent *)
{
    paintCard(this, DesignColors::hairline, 1);
}

// Brings the button up to date without a rebuild, which would replace the field under the reader's
// hands at each letter.
void QuestionCardWidget::refreshAnswer()
{
    if (m_answer)
        m_answer->setEnabled(m_card.canAnswer());
}

// Works like the permission card's rebuild, without the shift and without a fallback field: the
// keyboard returns to the widget of the same name or is released.
void QuestionCardWidget::rebuild()
{
    CardFocus focus;
    focus.hold(this, m_content);
    build();
    Q_EMIT rebuilt();
    if (!focus.place(m_content, nullptr))
        Q_EMIT keyboardReleased();
}

void QuestionCardWidget::build()
{
    clear(m_layout, m_content);
    auto *v = new QVBoxLayout(m_content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(14);
    auto *icon = new GlyphLabel(Glyph::question, DesignColors::textMuted.resolve(darkOf(this)),
                                QFontMetrics(font()).height());
    v->addLayout(row({icon, label(m_card.heading(), this, DesignColors::text, 1.0, true)}));
    const QList<QuestionItem> &items = m_card.request().questions;
    for (int i = 0; i < items.size(); ++i) {
        auto *block = new QVBoxLayout;
        block->setSpacing(8);
        if (items[i].header)
            block->addWidget(label(items[i].header->toUpper(), this, DesignColors::textFaint, 0.8));
        block->addWidget(label(items[i].question, this, DesignColors::text, 0.92));
        for (const QuestionOption &option : items[i].options) {
            const bool chosen = m_card.isChosen(i, option.label);
            auto *button = new QPushButton;
            // The question's index keeps equal labels in two questions apart, as in "option:0:Yes"
            // and "option:1:Yes". It is filled in before the label is appended, so a "%1" within a
            // label stays as it is.
            button->setObjectName(QStringLiteral("option:%1:").arg(i) + option.label);
            button->setAccessibleName(option.label);
            button->setFlat(true);
            button->setCursor(Qt::PointingHandCursor);
            button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
            auto *inside = new QHBoxLayout(button);
            inside->setContentsMargins(0, 2, 0, 2);
            inside->setSpacing(8);
            const int mark = QFontMetrics(font()).ascent();
            auto *glyphLabel = new GlyphLabel(chosen ? Glyph::filledCheck : Glyph::circle,
                                              (chosen ? DesignColors::accent : DesignColors::textFaint).resolve(darkOf(this)),
                                              mark);
            inside->addWidget(glyphLabel, 0, Qt::AlignTop);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(label(option.label, this, DesignColors::text));
            if (option.description && !option.description->isEmpty())
                texts->addWidget(label(*option.description, this, DesignColors::textMuted, 0.8));
            inside->addLayout(texts, 1);
            for (QLabel *l : button->findChildren<QLabel *>())
                l->setAttribute(Qt::WA_TransparentForMouseEvents);
            // Needed for the same reason as in scopeRow: the button does not measure the layout
            // inside it.
            button->setMinimumHeight(inside->sizeHint().height());
            // The label is copied, since the handler outlives the loop. After toggle() the rebuild
            // reads each mark from the model again, so whatever the click changed shows.
            connect(button, &QPushButton::clicked, this, [this, i, l = option.label] {
                m_card.toggle(i, l);
                rebuild();
            });
            block->addWidget(button);
        }
        // A question that does not say whether it takes an own answer gets no field.
        if (items[i].custom.value_or(false)) {
            auto *edit = new QPlainTextEdit;
            edit->setObjectName(QStringLiteral("own:%1").arg(i));
            edit->setTabChangesFocus(true);
            edit->setPlaceholderText(QuestionCard::ownAnswerPlaceholder);
            edit->setPlainText(m_card.ownAnswer(i));
            growWithText(edit, 2, 5);
            // The model takes the text first, because refreshAnswer() asks it whether there is
            // enough to answer.
            connect(edit, &QPlainTextEdit::textChanged, this, [this, i, edit] {
                m_card.setOwnAnswer(i, edit->toPlainText());
                refreshAnswer();
            });
            block->addWidget(box(edit, this));
        }
        v->addLayout(block);
    }
    // The member has to point to the button of this build before refreshAnswer() runs below; the
    // previous one is going away with the old content.
    m_answer = cardButton(QStringLiteral("Answer"), this, true, DesignColors::accent);
    connect(m_answer, &QPushButton::clicked, this, [this] { m_card.answer(); });
    auto *answerRow = new QHBoxLayout;
    answerRow->addStretch();
    answerRow->addWidget(m_answer);
    v->addLayout(answerRow);
    refreshAnswer();
    update();
}

} // namespace kestrel
