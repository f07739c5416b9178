/*
 * Draws the pairing page by throwing its content away and building it anew from the model each
 * time the phase changes. The constructor builds the first content, and the model's changed()
 * signal leads to rebuild() from then on. Showing and hiding the page drive the attempt through
 * the model, and so does the phase's button, so results come back as another rebuild. One content
 * widget owns the labels, spinners and button, which is why deleting it clears the page.
 */
#include "desktop/shell/pairingphaseview.h"

#include "desktop/style/icons.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrel {

namespace {

using Content = PairingPhaseModel::Content;

// The text is read as rich text, so callers pass it escaped already. The point scale multiplies
// the widget's own font size: 1.15 turns 10 points into 11.5.
QLabel *label(const QString &text, QWidget *parent, double pointScale = 1.0, bool bold = false, bool secondary = false)
{
    auto *l = new QLabel(text, parent);
    l->setAlignment(Qt::AlignHCenter);
    l->setWordWrap(true);
    l->setTextFormat(Qt::RichText);
    QFont font = l->font();
    font.setPointSizeF(font.pointSizeF() * pointScale);
    font.setBold(bold);
    l->setFont(font);
    if (secondary)
        l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}

} // namespace

namespace {

// A small turning arc, in the palette's text colour.
class Spinner : public QWidget {
public:
    Spinner(QWidget *parent, int side) : QWidget(parent)
    {
        setFixedSize(side, side);
        m_turn.setStartValue(0);
        m_turn.setEndValue(360);
        m_turn.setDuration(1000);
        // Minus one loops without end; the animation is a member, so it stops when the widget is
        // destroyed with its content.
        m_turn.setLoopCount(-1);
        connect(&m_turn, &QVariantAnimation::valueChanged, this, [this] { update(); });
        m_turn.start();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A tenth of the width, but no thinner than 2: a side of 28 gives 2.8, a side of 16 would
        // give 1.6 and gets 2. The ring is inset by a whole pen so that its stroke is not cut off
        // at the widget's edge.
        const qreal pen = std::max(2.0, width() / 10.0);
        QColor colour = palette().color(QPalette::WindowText);
        colour.setAlphaF(0.25f);
        painter.setPen(QPen(colour, pen));
        const QRectF ring = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
        painter.drawEllipse(ring);
        colour.setAlphaF(0.8f);
        painter.setPen(QPen(colour, pen, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise when positive. The
        // minus sign makes the arc turn clockwise: at 90 degrees it starts at -1440, and its
        // length of 1600 is 100 degrees.
        painter.drawArc(ring, -m_turn.currentValue().toInt() * 16, 100 * 16);
    }

private:
    QVariantAnimation m_turn;
};

} // namespace

QWidget *makeSpinner(QWidget *parent, int side)
{
    return new Spinner(parent, side);
}

PairingPhaseView::PairingPhaseView(PairingPhaseModel &model, QWidget *parent)
    : QWidget(parent), m_model(model), m_outer(new QVBoxLayout(this))
{
    m_outer->setContentsMargins(20, 20, 20, 20);
    connect(&model, &PairingPhaseModel::changed, this, &PairingPhaseView::rebuild);
    rebuild();
}

void PairingPhaseView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // On the next turn: the page may come up in the middle of a change that is still ending the
    // previous attempt (revoking the last device does both).
    QMetaObject::invokeMethod(this, [this] {
        // The page may have been hidden again before this queued call runs; without the check an
        // attempt would start with no page on screen, after hideEvent() had already cancelled.
        if (isVisible())
            m_model.shown();
    }, Qt::QueuedConnection);
}

void PairingPhaseView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_model.hidden();
}

void PairingPhaseView::takeFocus()
{
    if (m_button)
        m_button->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void PairingPhaseView::rebuild()
{
    const Content c = m_model.content();
    // Focus on the page stays on it as its phase changes: the content it sits in goes, and Qt
    // would pass it on to the next control beside the page ("Back to Devices").
    QWidget *focus = QApplication::focusWidget();
    // Must be found out before the old content is deleted, since a focused button goes with it.
    const bool focusHere = focus && (focus == this || isAncestorOf(focus));
    if (focusHere)
        setFocus(Qt::OtherFocusReason);
    delete m_content;
    // The button was a child of the deleted content, so the old pointer would dangle; takeFocus()
    // and button() rely on null meaning that the phase has no button.
    m_button = nullptr;
    m_content = new QWidget(this);
    m_content->setMinimumWidth(360);
    m_content->setMaximumWidth(420);
    auto *column = new QVBoxLayout(m_content);
    column->setSpacing(14);
    column->setContentsMargins(0, 0, 0, 0);
    // Widgets added with this alignment keep their own width. Headline and body are added without
    // it, so they fill the column and wrap within its 360 to 420 pixels.
    const auto centred = [column](QWidget *w) { column->addWidget(w, 0, Qt::AlignHCenter); };

    if (c.spinner)
        centred(makeSpinner(m_content, 28));
    if (!c.symbol.isEmpty()) {
        // The bundled drawings carry the tints the phases call for (green seal, orange sign).
        auto *symbol = new QLabel(m_content);
        symbol->setPixmap(Icons::bundled(c.symbol).pixmap(48, 48));
        symbol->setAccessibleName(c.symbol);
        centred(symbol);
    }
    if (!c.code.isEmpty()) {
        auto *code = new QLabel(c.code, m_content);
        QFont font(QStringLiteral("monospace"));
        font.setStyleHint(QFont::Monospace);
        font.setPixelSize(40);
        font.setWeight(QFont::DemiBold);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
        code->setFont(font);
        code->setAccessibleName(c.codeAccessibleName);
        code->setTextInteractionFlags(Qt::TextSelectableByMouse);
        centred(code);
    }
    if (!c.headline.isEmpty())
        column->addWidget(label(c.headline.toHtmlEscaped(), m_content, 1.15, true));
    // Passed on unescaped, unlike headline and waiting: the model has escaped the variable parts
    // and may have put the device name in bold.
    if (!c.body.isEmpty())
        column->addWidget(label(c.body, m_content, 1.0, false, c.bodyIsSecondary));
    if (!c.waiting.isEmpty()) {
        auto *row = new QWidget(m_content);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        h->addWidget(makeSpinner(row, 16), 0, Qt::AlignVCenter);
        QLabel *text = label(c.waiting.toHtmlEscaped(), row, 0.95, false, true);
        text->setWordWrap(false);
        h->addWidget(text, 0, Qt::AlignVCenter);
        centred(row);
    }
    if (c.button != PairingPhaseModel::Button::none) {
        const bool approve = c.button == PairingPhaseModel::Button::approve;
        m_button = new QPushButton(approve ? QStringLiteral("Approve") : QStringLiteral("Try Again"), m_content);
        if (approve) {
            m_button->setDefault(true);
            m_button->setMinimumSize(140, 36);
            QFont font = m_button->font();
            font.setBold(true);
            m_button->setFont(font);
            connect(m_button, &QPushButton::clicked, &m_model, &PairingPhaseModel::approve);
        } else {
            connect(m_button, &QPushButton::clicked, &m_model, &PairingPhaseModel::tryAgain);
        }
        centred(m_button);
    }
    m_outer->addWidget(m_content, 0, Qt::AlignCenter);
    // Added to a page already on screen, it would otherwise show only on a later turn.
    m_content->setVisible(true);
    // Only now does the new button exist. From peerFound to waitingForPeerApproval there is none,
    // and the focus stays on the page.
    if (focusHere)
        takeFocus();
}

} // namespace kestrel
