/*
 * Places a window for its first opening and keeps it on screen afterwards. placeOnScreen finds the
 * room, centres the window in it with the assumed frame, then leaves a ScreenKeeper as the
 * window's child. The keeper watches resize and show events and corrects the geometry through
 * keptInside once control is back in the event loop. Both geometry functions take and return the
 * inner rectangle but do their fitting on the outer one, frame included.
 */
#include "desktop/shell/windowplacement.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace kestrel {

namespace {

// Tries the pointer's screen, then the window's own, then the primary one. With no screen at all
// the rectangle is empty, which placeOnScreen takes as a reason to leave the window alone.
QRect roomFor(const QWidget &window)
{
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = window.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QMargins frameOf(const QWidget &window)
{
    const QRect frame = window.frameGeometry();
    const QRect inner = window.geometry();
    const QMargins real(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                        frame.bottom() - inner.bottom());
    // Not framed yet: the allowance stands in.
    return real.isNull() ? assumedWindowFrame : real;
}

// Keeps a placed window inside its screen as it grows; the user may still drag it anywhere.
class ScreenKeeper final : public QObject {
public:
    // The window is also the parent, so the keeper is deleted with it and m_window needs no null
    // check.
    explicit ScreenKeeper(QWidget &window) : QObject(&window), m_window(window) { window.installEventFilter(this); }

    void keep()
    {
        if (!m_window.isVisible() || m_keeping)
            return;
        const QScreen *screen = m_window.screen();
        if (!screen)
            return;
        const QRect room = screen->availableGeometry();
        if (room.isEmpty() || room.contains(m_window.frameGeometry()))
            return;
        const QRect kept = keptInside(room, m_window.geometry(), m_window.minimumSize(), frameOf(m_window));
        // A window too large even at its minimum never fits the room; once it sits as far in as it
        // can go, the work ends here.
        if (kept == m_window.geometry())
            return;
        m_keeping = true;
        m_window.setGeometry(kept);
        m_keeping = false;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == &m_window && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
            // After the layout and the window manager have had their say.
            QTimer::singleShot(0, this, [this] { keep(); });
        }
        // The event is only observed: false lets the window handle it as usual.
        return false;
    }

private:
    QWidget &m_window;
    bool m_keeping = false;
};

} // namespace

// In a room of 1920x1080 at 0,0, an 800x600 window with margins 4, 36, 4, 4 is 808x640 outside.
// Its frame starts at 556,220, so the result is 560,256 at 800x600.
QRect placedGeometry(const QRect &room, QSize wanted, QSize minimum, const QMargins &frame)
{
    const int width = std::max(std::min(wanted.width(), room.width() - frame.left() - frame.right()), minimum.width());
    const int height =
        std::max(std::min(wanted.height(), room.height() - frame.top() - frame.bottom()), minimum.height());
    const int outerWidth = width + frame.left() + frame.right();
    const int outerHeight = height + frame.top() + frame.bottom();
    // Centred; a window larger than the room even at its minimum keeps its title bar on screen.
    const int left = room.left() + std::max((room.width() - outerWidth) / 2, 0);
    const int top = room.top() + std::max((room.height() - outerHeight) / 2, 0);
    return QRect(left + frame.left(), top + frame.top(), width, height);
}

// In the same room, an 800x600 window at 1500,700 has its frame at 1496,664. The far edges allow
// 1112,440 at most, so the result is 1116,476.
QRect keptInside(const QRect &room, const QRect &geometry, QSize minimum, const QMargins &frame)
{
    const int width = std::max(std::min(geometry.width(), room.width() - frame.left() - frame.right()), minimum.width());
    const int height =
        std::max(std::min(geometry.height(), room.height() - frame.top() - frame.bottom()), minimum.height());
    const int outerWidth = width + frame.left() + frame.right();
    const int outerHeight = height + frame.top() + frame.bottom();
    int left = geometry.left() - frame.left();
    int top = geometry.top() - frame.top();
    // The far edge first, then the near one, so that a window too large keeps its title bar.
    left = std::max(std::min(left, room.right() + 1 - outerWidth), room.left());
    top = std::max(std::min(top, room.bottom() + 1 - outerHeight), room.top());
    return QRect(left + frame.left(), top + frame.top(), width, height);
}

void placeOnScreen(QWidget &window)
{
    const QRect room = roomFor(window);
    if (room.isEmpty())
        return;
    // The style must be applied before the size hint is read, since it can change the hint.
    window.ensurePolished();
    // Qt sets WA_Resized once a size has been given explicitly; without it size() is just a
    // default, so the hint counts.
    const QSize wanted = window.size().isValid() && window.testAttribute(Qt::WA_Resized) ? window.size()
                                                                                          : window.sizeHint();
    window.setGeometry(placedGeometry(room, wanted, window.minimumSize(), assumedWindowFrame));
    // A repeated call finds the keeper already there and adds no second one.
    if (!window.findChild<ScreenKeeper *>(QString(), Qt::FindDirectChildrenOnly))
        new ScreenKeeper(window);
}

} // namespace kestrel
