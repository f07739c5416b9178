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

// Puts a window about to open for the first time where placedGeometry says, on the screen the
// pointer is on, and once the window manager has framed it, moves it back inside should its
// real frame be larger than allowed for.
void placeOnScreen(QWidget &window);

} // namespace kestrel
