#include "desktop/shell/windowplacement.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>

namespace kestrel {

namespace {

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
    return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                    frame.bottom() - inner.bottom());
}

} // namespace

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

void placeOnScreen(QWidget &window)
{
    const QRect room = roomFor(window);
    if (room.isEmpty())
        return;
    window.ensurePolished();
    const QSize wanted = window.size().isValid() && window.testAttribute(Qt::WA_Resized) ? window.size()
                                                                                          : window.sizeHint();
    window.setGeometry(placedGeometry(room, wanted, window.minimumSize(), assumedWindowFrame));
    // The real frame is known once the window manager has put one round the window.
    QPointer<QWidget> placed(&window);
    const auto check = [placed, room] {
        if (!placed || !placed->isVisible() || room.contains(placed->frameGeometry()))
            return;
        placed->setGeometry(placedGeometry(room, placed->size(), placed->minimumSize(), frameOf(*placed)));
    };
    using namespace std::chrono_literals;
    QTimer::singleShot(0ms, &window, check);
    QTimer::singleShot(300ms, &window, check);
}

} // namespace kestrel
