#pragma once

#include "host/turns/liveturns.h"
#include "support/serverfixture.h"
#include "support/stubbedopencode.h"

#include <chrono>
#include <functional>

namespace kestrel::test {

// This machine's server over the pinned OpenCode release, answered by the model stub, with a
// phone paired to it. OpenCode takes seconds to start, so a suite starts one and its tests share
// it; every test gets a server and a pairing of its own.
class RealOpenCodeFixture : public ServerFixture {
protected:
    // `prepare` runs before OpenCode starts (it reads opencode.json only then); false from it
    // counts as a failed start. A suite that needs nothing first keeps these as they are.
    static void SetUpTestSuite() { startOpenCode(); }
    static void TearDownTestSuite() { stopOpenCode(); }
    static void startOpenCode(const std::function<bool()> &prepare = {});
    static void stopOpenCode();

    // Skips without the binary and fails when OpenCode did not start. Fields of `env` a test
    // sets before calling this are kept; `turns` serves when it names none.
    void SetUp() override;
    // True when SetUp went through and the test body may go on.
    bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

    // A folder of its own in OpenCode's workspace, one of this Mac's projects.
    QString heldProject(const QString &name);
    // A prompt in a new session of a project of its own; the phone streams its turn.
    WireTestClient *prompt(const QString &turn, const QString &text);
    // The first permission request among the client's events.
    static std::optional<PermissionRequest> permissionAsked(const WireTestClient &client);
    // Waits until the client saw a permission request or finished; the request if one came.
    static std::optional<PermissionRequest> waitForPermission(const WireTestClient &client,
                                                              std::chrono::milliseconds timeout);
    // The text of the last text part among the events.
    static QString answerText(const QList<Wire::Event> &events);

    static inline StubbedOpenCode *opencode = nullptr;
    static inline bool started = false;
    LiveTurns turns;
    QByteArray key; // the phone's channel key
};

} // namespace kestrel::test
