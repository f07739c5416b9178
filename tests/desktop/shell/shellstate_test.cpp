#include "desktop/shell/workspaceopener.h"
#include "desktop/state/activationpolicy.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

TEST(WorkspaceOpenerTest, ARequestBeforeInstallingIsKeptForIt)
{
    struct Case {
        const char *name;
        bool requestFirst;
        bool loginItem;
        int opensAtInstall;
    };
    const Case cases[] = {
        {"launched normally before the tray is up", true, false, 1},
        {"launched at login", true, true, 0},
        {"nothing asked", false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceOpener opener;
        if (c.requestFirst)
            opener.launched(c.loginItem);
        int opened = 0;
        opener.install([&] { ++opened; });
        EXPECT_EQ(opened, c.opensAtInstall);
        EXPECT_FALSE(opener.pending());
        // Installed, a reopen opens at once.
        opener.request();
        EXPECT_EQ(opened, c.opensAtInstall + 1);
    }
}

TEST(ActivationPolicyTest, RegularWhileAReportedWindowIsOpen)
{
    ActivationPolicy policy;
    int fronted = 0;
    const auto front = [&] { ++fronted; };
    policy.windowOpened(1, front);
    policy.windowOpened(1, front); // reported twice: not brought forward again
    EXPECT_EQ(fronted, 1);
    EXPECT_EQ(policy.policy(), ActivationPolicy::Policy::regular);

    policy.windowClosed(7); // never reported
    EXPECT_EQ(policy.policy(), ActivationPolicy::Policy::regular);
    policy.windowClosed(1);
    EXPECT_EQ(policy.policy(), ActivationPolicy::Policy::accessory);

    // Shown again under the same id, a known window counts as open once it is active.
    policy.windowActivated(1, front);
    EXPECT_TRUE(policy.isOpen(1));
    EXPECT_EQ(fronted, 2);
    policy.windowActivated(9, front); // unknown: ignored
    EXPECT_FALSE(policy.isOpen(9));
}

} // namespace
} // namespace kestrel::test
