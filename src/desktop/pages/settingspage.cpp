#include "desktop/pages/settingspage.h"

#include "desktop/style/alertbox.h"
#include "desktop/style/focusring.h"
#include "desktop/style/icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrel {

SettingsPage::SettingsPage(QWidget *parent) : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *viewport = new QWidget(m_scroll);
    viewport->setObjectName(QStringLiteral("settingsColumn"));
    auto *centred = new QHBoxLayout(viewport);
    centred->setContentsMargins(32, 28, 32, 32);
    m_content = new QWidget(viewport);
    m_content->setMaximumWidth(columnWidth);
    m_column = new QVBoxLayout(m_content);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(20);
    centred->addWidget(m_content, 1, Qt::AlignTop);
    m_scroll->setWidget(viewport);
    m_scroll->viewport()->setObjectName(QStringLiteral("settingsViewport"));
    outer->addWidget(m_scroll);
}

bool SettingsPage::dark() const { return isDarkPalette(palette()); }

QLabel *SettingsPage::text(const QString &text, const AdaptiveColor &color, qreal scale, QFont::Weight weight,
                           QWidget *parent) const
{
    auto *label = new QLabel(text, parent ? parent : m_content);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(weight);
    label->setFont(font);
    QPalette tinted = label->palette();
    tinted.setColor(QPalette::WindowText, this->color(color));
    label->setPalette(tinted);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QPushButton *SettingsPage::addHeader(const QString &title, const QString &intro, const QString &action,
                                     std::function<void()> refresh)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    auto *header = new QVBoxLayout;
    header->setSpacing(6);
    header->setContentsMargins(0, 0, 0, 4);
    header->addWidget(text(title, DesignColors::text, 1.8, QFont::DemiBold));
    header->addWidget(text(intro, DesignColors::textMuted));
    row->addLayout(header, 1);
    if (refresh) {
        auto *again = new QToolButton(m_content);
        again->setIcon(QIcon(Icons::tinted(QStringLiteral("arrow.clockwise"), color(DesignColors::textMuted), 16)));
        again->setToolTip(QStringLiteral("Refresh"));
        again->setAutoRaise(true);
        connect(again, &QToolButton::clicked, this, std::move(refresh));
        row->addWidget(again, 0, Qt::AlignTop);
    }
    auto *button = new QPushButton(QIcon(Icons::tinted(QStringLiteral("plus"), color(DesignColors::text), 14)), action,
                                   m_content);
    row->addWidget(button, 0, Qt::AlignTop);
    m_column->addLayout(row);
    return button;
}

void SettingsPage::addErrorLine(const QString &error, const AdaptiveColor &tint)
{
    auto *line = new QHBoxLayout;
    line->setSpacing(6);
    auto *symbol = new QLabel(m_content);
    symbol->setPixmap(Icons::tinted(QStringLiteral("exclamationmark.triangle"), color(tint), 14));
    line->addWidget(symbol, 0, Qt::AlignTop);
    QLabel *message = text(error, tint, 0.95);
    message->setObjectName(QStringLiteral("errorLine"));
    line->addWidget(message, 1);
    m_column->addLayout(line);
}

void SettingsPage::addProgress()
{
    auto *progress = new QProgressBar(m_content);
    progress->setObjectName(QStringLiteral("progress"));
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumHeight(6);
    auto *holder = new QVBoxLayout;
    holder->setContentsMargins(0, 24, 0, 24);
    holder->addWidget(progress);
    m_column->addLayout(holder);
}

void SettingsPage::addEmptyText(const QString &empty)
{
    QLabel *label = text(empty, DesignColors::textMuted, 0.95);
    label->setObjectName(QStringLiteral("emptyText"));
    label->setContentsMargins(0, 8, 0, 8);
    m_column->addWidget(label);
}

QToolButton *SettingsPage::actionsButton(const QString &accessibleName, QWidget *row) const
{
    auto *actions = new QToolButton(row);
    actions->setIcon(QIcon(Icons::tinted(QStringLiteral("ellipsis"), color(DesignColors::textMuted), 16)));
    actions->setAccessibleName(accessibleName);
    actions->setAutoRaise(true);
    actions->setFixedSize(28, 24);
    actions->setPopupMode(QToolButton::InstantPopup);
    // A click takes the keyboard, as Tab does: a sheet opened from the menu gives it back here.
    actions->setFocusPolicy(Qt::StrongFocus);
    actions->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    actions->setMenu(new QMenu(actions));
    return actions;
}

QMessageBox *SettingsPage::confirm(QWidget *parent, const QString &title, const QString &message, const QString &action,
                                   std::function<void()> confirmed, std::function<void()> dismissed)
{
    auto *box = alertBox(title, parent);
    box->setInformativeText(message);
    QPushButton *go = box->addButton(action, QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, parent, [go, confirmed, dismissed](QAbstractButton *clicked) {
        if (clicked == go)
            confirmed();
        else
            dismissed();
    });
    // Closed any other way it counts as cancelled.
    connect(box, &QObject::destroyed, parent, dismissed);
    box->open();
    return box;
}

void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        } else if (QLayout *inner = item->layout()) {
            clearLayout(inner);
        }
        delete item;
    }
}

namespace {

// Where a widget sits on a page that is built afresh: its own name and its named ancestors'.
QStringList placeOf(const QWidget *widget, const QWidget *top)
{
    QStringList names;
    for (const QWidget *w = widget; w && w != top; w = w->parentWidget()) {
        if (!w->objectName().isEmpty())
            names.append(w->objectName());
    }
    return names;
}

} // namespace

void SettingsPage::rebuildNow()
{
    if (m_rebuilding)
        return;
    m_rebuilding = true;
    // The widget with the keyboard goes with the old rows; hiding it would hand the keyboard to
    // the next widget of the window (the sidebar's search field). It waits on the page and goes
    // to the same place on the new one once that is shown. The window's focus widget is the one
    // with the keyboard, or, while a sheet or prompt of the page has it, the one the window gives
    // it back to when that closes.
    QWidget *focused = window()->focusWidget();
    if (focused && m_content->isAncestorOf(focused)) {
        const auto *edit = qobject_cast<QLineEdit *>(focused);
        m_focusPlace = FocusPlace{placeOf(focused, m_content), edit ? edit->cursorPosition() : -1};
        setFocus(Qt::OtherFocusReason);
    }
    clearLayout(m_column);
    const int scrolled = m_scroll->verticalScrollBar()->value();
    // The page paints the panel colour; the scroll area's own layers stay clear of it.
    m_scroll->setStyleSheet(DesignColors::scrollBarSheet(dark()) +
                            QStringLiteral(" QScrollArea, #settingsViewport, #settingsColumn { background: transparent; }"));
    rebuild();
    m_column->addStretch();
    m_scroll->verticalScrollBar()->setValue(scrolled);
    m_rebuilding = false;
    // New rows show when the event loop turns; the keyboard follows them there.
    if (m_focusPlace && !m_focusPlace->queued) {
        m_focusPlace->queued = true;
        QMetaObject::invokeMethod(this, &SettingsPage::refocus, Qt::QueuedConnection);
    }
}

void SettingsPage::refocus()
{
    // Moved on meanwhile (a click elsewhere): the keyboard stays where the user put it. The page
    // holds it for its window, also while a sheet over the window has it.
    if (!m_focusPlace || window()->focusWidget() != this || m_focusPlace->names.isEmpty()) {
        m_focusPlace.reset();
        return;
    }
    const auto gone = [this](const QWidget *widget) {
        for (const QWidget *w = widget; w && w != m_content; w = w->parentWidget()) {
            if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))
                return true;
        }
        return false;
    };
    for (QWidget *widget : m_content->findChildren<QWidget *>()) {
        // The old rows are still there, hidden, until they are deleted.
        if (widget->focusPolicy() == Qt::NoFocus || gone(widget) || placeOf(widget, m_content) != m_focusPlace->names)
            continue;
        if (!widget->isVisible()) {
            // Built again before the last rows were shown: those show first (a few turns at most,
            // for a widget that never shows).
            if (++m_focusPlace->waits <= 3) {
                QMetaObject::invokeMethod(this, &SettingsPage::refocus, Qt::QueuedConnection);
                return;
            }
            continue;
        }
        widget->setFocus(Qt::OtherFocusReason);
        if (auto *edit = qobject_cast<QLineEdit *>(widget); edit && m_focusPlace->cursor >= 0)
            edit->setCursorPosition(m_focusPlace->cursor);
        m_focusPlace.reset();
        return;
    }
    // Its row is gone (a server removed): the page's first control, never the window's next.
    if (QWidget *first = firstControl())
        first->setFocus(Qt::OtherFocusReason);
    m_focusPlace.reset();
}

namespace {

// Rows built afresh hide the old ones until they are deleted.
bool goneFrom(const QWidget *widget, const QWidget *top)
{
    for (const QWidget *w = widget; w && w != top; w = w->parentWidget()) {
        if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return true;
    }
    return false;
}

// A control the keyboard can go to; rows just built show on the next turn.
bool takesTab(const QWidget *widget, const QWidget *top)
{
    return (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && !goneFrom(widget, top);
}

} // namespace

QWidget *SettingsPage::firstControl() const
{
    for (QWidget *widget : m_content->findChildren<QWidget *>()) {
        if (takesTab(widget, m_content))
            return widget;
    }
    return nullptr;
}

bool SettingsPage::event(QEvent *event)
{
    // The page's sheets and prompts are windows made with the page as their parent.
    if (event->type() == QEvent::ChildAdded) {
        QObject *child = static_cast<QChildEvent *>(event)->child();
        if (child->isWidgetType() && child != m_scroll)
            child->installEventFilter(this);
    }
    return QWidget::event(event);
}

bool SettingsPage::eventFilter(QObject *watched, QEvent *event)
{
    if (!watched->isWidgetType() || watched->parent() != this || !static_cast<QWidget *>(watched)->isWindow())
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::Show && !m_opener) {
        // Whatever device opened it: a click on a row's "…" gives that button the keyboard too.
        QWidget *focused = window()->focusWidget();
        m_opener = focused && m_content->isAncestorOf(focused) ? placeOf(focused, m_content) : QStringList();
    } else if (event->type() == QEvent::Hide && m_opener) {
        QMetaObject::invokeMethod(this, &SettingsPage::returnFromSheet, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsPage::returnFromSheet()
{
    for (QObject *child : children()) {
        if (child->isWidgetType() && static_cast<QWidget *>(child)->isWindow() && static_cast<QWidget *>(child)->isVisible())
            return;
    }
    // Rows being built afresh take the keyboard to their new place themselves.
    if (!m_opener || m_focusPlace || !isVisible()) {
        m_opener.reset();
        return;
    }
    QWidget *target = nullptr;
    if (!m_opener->isEmpty()) {
        for (QWidget *widget : m_content->findChildren<QWidget *>()) {
            if (takesTab(widget, m_content) && placeOf(widget, m_content) == *m_opener) {
                target = widget;
                break;
            }
        }
    }
    if (!target)
        target = firstControl();
    // Built as the sheet closed, the rows show on a later turn (a few at most).
    if (target && !target->isVisible() && ++m_openerWaits <= 3) {
        QMetaObject::invokeMethod(this, &SettingsPage::returnFromSheet, Qt::QueuedConnection);
        return;
    }
    m_opener.reset();
    m_openerWaits = 0;
    if (target && target->isVisible())
        target->setFocus(Qt::OtherFocusReason);
}

void SettingsPage::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        rebuildNow();
}

void SettingsPage::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), color(DesignColors::background));
}

void Card::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(path, DesignColors::surface.resolve(isDarkPalette(palette())));
}

StatusDot::StatusDot(QColor color, QWidget *parent) : QWidget(parent), m_color(std::move(color))
{
    setFixedSize(8, 8);
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(QRectF(rect()));
}

Switch::Switch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(32, 18);
}

QSize Switch::sizeHint() const { return {32, 18}; }

void Switch::paintEvent(QPaintEvent *)
{
    const bool dark = isDarkPalette(palette());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = isChecked() ? DesignColors::accent.resolve(dark) : DesignColors::fill.resolve(dark);
    if (!isChecked())
        fill = blend(fill, DesignColors::textFaint.resolve(dark), 0.35);
    if (!isEnabled())
        fill.setAlphaF(0.5);
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush(QColor(Qt::white));
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

QWidget *hairline(QWidget *parent, int indent, QColor color)
{
    auto *holder = new QWidget(parent);
    auto *h = new QHBoxLayout(holder);
    h->setContentsMargins(indent, 0, 0, 0);
    auto *line = new QWidget(holder);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    p.setColor(QPalette::Window, color);
    line->setPalette(p);
    h->addWidget(line);
    return holder;
}

} // namespace kestrel
