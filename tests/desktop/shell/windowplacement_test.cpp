#include "desktop/shell/windowplacement.h"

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

} // namespace
} // namespace kestrel::test
