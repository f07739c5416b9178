#include "desktop/shell/windowplacement.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

// A window opens whole within the room its screen leaves, frame and all: a tall Devices window on
// a 1000 px screen under a top panel is cut to fit rather than hang past the bottom.
TEST(WindowPlacementTest, AWindowOpensWholeOnItsScreen)
{
    const QRect underPanel(0, 30, 1600, 970); // a 1600 by 1000 screen less a 30 px panel
    const QMargins frame(4, 36, 4, 4);
    const struct {
        const char *name;
        QRect room;
        QSize wanted;
        QSize minimum;
        QRect placed;
    } cases[] = {
        {"small: centred", underPanel, {520, 400}, {460, 340}, {540, 331, 520, 400}},
        {"taller than the room: cut to it", underPanel, {520, 985}, {460, 340}, {540, 66, 520, 930}},
        {"wider and taller: cut both ways", QRect(0, 0, 800, 600), {1200, 800}, {460, 340}, {4, 36, 792, 560}},
        {"a minimum past the room keeps the title bar on screen", QRect(0, 0, 400, 300), {460, 340}, {460, 340},
         {4, 36, 460, 340}},
        {"a second screen to the right", QRect(1600, 0, 1280, 1024), {520, 985}, {460, 340}, {1980, 36, 520, 984}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QRect placed = placedGeometry(c.room, c.wanted, c.minimum, frame);
        EXPECT_EQ(placed, c.placed);
        if (c.minimum.height() + frame.top() + frame.bottom() <= c.room.height()) {
            EXPECT_TRUE(c.room.contains(placed.marginsAdded(frame))) << "the frame stays inside the room";
        }
        EXPECT_GE(placed.top() - frame.top(), c.room.top());
    }
}

// A window that grows after it opened (a pairing code, a banner) is moved just enough to stay on
// its screen; one that fits stays where it is.
TEST(WindowPlacementTest, AGrowingWindowIsKeptInside)
{
    const QRect room(0, 30, 1600, 970);
    const QMargins frame(4, 36, 4, 4);
    const struct {
        const char *name;
        QRect geometry;
        QSize minimum;
        QRect kept;
    } cases[] = {
        {"inside: unchanged", {540, 331, 520, 400}, {460, 340}, {540, 331, 520, 400}},
        {"grown 15 px past the bottom: up by 15", {540, 331, 520, 680}, {460, 340}, {540, 316, 520, 680}},
        {"past the right edge: left by as much", {1200, 331, 520, 400}, {460, 340}, {1076, 331, 520, 400}},
        {"taller than the room: cut, title bar on screen", {540, 331, 520, 1200}, {460, 340}, {540, 66, 520, 930}},
        {"above the room: down under the panel", {540, 10, 520, 400}, {460, 340}, {540, 66, 520, 400}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keptInside(room, c.geometry, c.minimum, frame), c.kept);
    }

    // On a real window: opened whole, then grown taller than what is left below it.
    QWidget window;
    window.setMinimumSize(300, 200);
    placeOnScreen(window);
    window.show();
    QCoreApplication::processEvents();
    const QRect screen = window.screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(window.frameGeometry()));
    window.resize(300, screen.height() - 50);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(screen.contains(window.frameGeometry()))
        << window.frameGeometry().bottom() << " past " << screen.bottom();
}

} // namespace
} // namespace kestrel::test
