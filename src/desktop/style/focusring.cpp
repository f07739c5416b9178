#include "desktop/style/focusring.h"

#include "desktop/style/designcolors.h"

#include <QApplication>
#include <QFocusEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QSplitter>
#include <QWidget>

namespace kestrel {
namespace {

constexpr const char *ownRingProperty = "kestrelOwnFocusRing";
// How far the ring stands outside the widget, and its width.
constexpr int ringGap = 2;
constexpr qreal ringWidth = 2.0;

// Drawn over the focused widget's siblings, around it; it takes no click and no keyboard.
class Ring final : public QWidget {
public:
    explicit Ring(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

    void setColor(const QColor &color)
    {
        if (color != m_color) {
            m_color = color;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(m_color, ringWidth));
        painter.setBrush(Qt::NoBrush);
        const qreal inset = ringWidth / 2;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 6, 6);
    }

private:
    QColor m_color;
};

class FocusRings final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::FocusIn:
            if (watched->isWidgetType())
                focusIn(static_cast<QWidget *>(watched), static_cast<QFocusEvent *>(event)->reason());
            break;
        case QEvent::FocusOut:
            if (watched == m_target)
                hideRing();
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
        case QEvent::PaletteChange:
        case QEvent::EnabledChange:
            if (watched == m_target)
                place();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void focusIn(QWidget *widget, Qt::FocusReason reason)
    {
        // A menu or a combo box's list shows its own current item.
        if (qobject_cast<QMenu *>(widget) || widget->isWindow() || widget->window()->windowType() == Qt::Popup)
            return;
        const bool same = widget == m_target;
        m_target = widget;
        // The style would draw a focus frame of its own over the control's face (a grey box on
        // an orange button): this ring is the only one.
        widget->window()->setAttribute(Qt::WA_KeyboardFocusChange, false);
        // A click lights nothing; a menu closing gives the keyboard back as it was.
        if (reason == Qt::MouseFocusReason)
            m_shown = false;
        else if (!(same && reason == Qt::PopupFocusReason))
            m_shown = true;
        place();
    }

    void hideRing()
    {
        if (m_ring)
            m_ring->hide();
    }

    void place()
    {
        QWidget *target = m_target;
        // A splitter takes every child for a pane of its own: the ring goes on the widget above.
        QWidget *parent = target ? target->parentWidget() : nullptr;
        while (qobject_cast<QSplitter *>(parent))
            parent = parent->parentWidget();
        if (!parent || !m_shown || !target->hasFocus() || !target->isVisible() || target->property(ownRingProperty).toBool()) {
            hideRing();
            return;
        }
        if (!m_ring || m_ring->parentWidget() != parent) {
            delete m_ring;
            m_ring = new Ring(parent);
        }
        // The window's look, not the control's: a style sheet's transparent background reads as
        // black in the control's own palette.
        m_ring->setColor(DesignColors::focusRing.resolve(isDarkPalette(target->window()->palette())));
        const QRect where(target->mapTo(parent, QPoint(0, 0)), target->size());
        // A control that fills its parent gets the ring just inside its edge instead of none.
        m_ring->setGeometry(where.adjusted(-ringGap, -ringGap, ringGap, ringGap).intersected(parent->rect()));
        m_ring->show();
        m_ring->raise();
    }

    QPointer<QWidget> m_target;
    QPointer<Ring> m_ring;
    bool m_shown = false;
};

} // namespace

void showFocusRings()
{
    static QPointer<FocusRings> rings;
    if (!rings && qApp) {
        rings = new FocusRings(qApp);
        qApp->installEventFilter(rings);
    }
}

void keepOwnFocusRing(QWidget *widget) { widget->setProperty(ownRingProperty, true); }

} // namespace kestrel
