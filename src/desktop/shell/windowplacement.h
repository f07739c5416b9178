#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace kestrel {

// What a frame takes before the window manager has drawn one: a title bar and thin edges.
inline constexpr QMargins assumedWindowFrame{4, 36, 4, 4};

// Where a window opens: within the room its screen leaves (panels and docks taken off), its
// frame counted, centred there, and cut to that room when it asks for more, never below its
// minimum. The window's own geometry, without the frame.
QRect placedGeometry(const QRect &room, QSize wanted, QSize minimum, const QMargins &frame);

// A window's geometry moved just enough to bring it, frame and all, back inside the room (its
// title bar first when even its minimum is too large), and cut to the room when larger.
QRect keptInside(const QRect &room, const QRect &geometry, QSize minimum, const QMargins &frame);

// Puts a window about to open for the first time where placedGeometry says, on the screen the
// pointer is on. From then on, whenever it grows (a page that asks for more room, the window
// manager's real frame), it is kept inside its screen by keptInside.
void placeOnScreen(QWidget &window);

} // namespace kestrel
