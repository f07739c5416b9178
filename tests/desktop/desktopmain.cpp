// The main of the desktop tests: isolated XDG homes, then a widget application on whatever
// platform QT_QPA_PLATFORM names (offscreen under ctest).
#include "support/childprocesses.h"
#include "support/xdghome.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    kestrel::test::XdgHome home;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrel::test::NoChildrenLeft);
    return RUN_ALL_TESTS();
}
