// The main of the desktop tests: isolated XDG homes, then a widget application on whatever
// platform QT_QPA_PLATFORM names, offscreen when it names none.
#include "support/childprocesses.h"
#include "support/xdghome.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    kestrel::test::XdgHome home;
    // Also when ctest lists the tests, which it does without the tests' environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrel::test::NoChildrenLeft);
    return RUN_ALL_TESTS();
}
