// The main of the desktop and app tests: isolated XDG homes, then a widget application on
// whatever platform QT_QPA_PLATFORM names, offscreen when it names none.
#include "desktop/style/motion.h"
#include "desktop/engines/previewengines.h"
#include "support/childprocesses.h"
#include "support/xdghome.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    kestrel::test::XdgHome home;
    // The tests read Kestrel's debug lines too, also those of the programs they start.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "kestrel.*.debug=true");
    // Also when ctest lists the tests, which it does without the tests' environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    kestrel::engines::ApplicationArguments withEngine(argc, argv);
    QApplication app(withEngine.argc(), withEngine.argv());
    // Every change lands at once, so a test reads the state it caused; the tests of the
    // animations turn motion back on and move their own clock.
    kestrel::Motion::setReduced(true);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrel::test::NoChildrenLeft);
    return RUN_ALL_TESTS();
}
