#pragma once

#include "kit/link/companionlink.h"
#include "support/realopencodefixture.h"

#include <chrono>
#include <memory>

namespace kestrel::test {

// The desktop in front of the real thing: companion links from this Mac's window to this
// machine's server over loopback, paired as the window is, with the pinned OpenCode release and
// the model stub behind it. Every test gets links of its own.
class RealOpenCodeLoopback : public RealOpenCodeFixture {
protected:
    // Long enough for OpenCode, the stub and a turn on a loaded machine.
    static constexpr std::chrono::milliseconds answerTimeout{45000};

    void SetUp() override;
    // Links to this Mac, as the workspace makes them.
    MakeLink thisMac() const;

    std::shared_ptr<LinkEnvironment> linkEnv;
    std::unique_ptr<CompanionLinkFactory> links;
};

} // namespace kestrel::test
