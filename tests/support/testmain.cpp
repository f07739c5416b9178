// The main of every test executable: isolated XDG homes, then a Qt application.
#include "support/childprocesses.h"
#include "support/xdghome.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // Before Qt or any store reads a path: nothing a test does may touch the user's files.
    kestrel::test::XdgHome home;
    // The tests read Kestrel's debug lines too, also those of the programs they start.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "kestrel.*.debug=true");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrel::test::NoChildrenLeft);
    return RUN_ALL_TESTS();
}
