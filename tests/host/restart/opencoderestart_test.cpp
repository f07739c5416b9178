/*
 * Checks that a restart of OpenCode goes ahead only when no unfinished turn is in its way or
 * somebody agrees, and that going ahead settles what was waiting for it. A single test takes one
 * set of objects through several calls of confirm(), so turns, marks and counts carry over from
 * step to step. The restart itself is just a counter hooked into the store.
 */
#include "host/restart/opencoderestart.h"

#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "host/turns/liveturns.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

TEST(OpenCodeRestartTest, AsksOnlyWhileTurnsRunAndSettlesWhatWaitedForTheRestart)
{
    QTemporaryDir dir;
    Settings settings{dir.filePath(u"settings.ini"_s)};
    LiveTurns turns;
    ModelSourceStore sources;
    MemoryKeychain keychain;
    McpRegistry mcp{dir.filePath(u"opencode.json"_s), settings, keychain, sources};
    int hookCalls = 0;
    sources.restartOpenCode = [&] { ++hookCalls; };
    QSignalSpy applied(&sources, &ModelSourceStore::applied);
    std::optional<int> asked;
    bool answer = false;
    OpenCodeRestart restart(turns, sources, &mcp, [&](int running) {
        asked = running;
        return answer;
    });

    // A restart that goes ahead clears both marks, so they must be set again before a later step
    // can test them.
    auto pending = [&] {
        sources.setRestartNeeded(true);
        mcp.removedPendingRestart = {u"github"_s};
    };
    // Both kinds of task return at once; a turn counts as finished only when done was emitted, so
    // one started with false stays running.
    const auto startTurn = [&](const QString &id, bool finished) {
        turns.start(id, std::nullopt, nullptr, [finished](TurnEmit emit) -> QCoro::Task<> {
            if (finished)
                emit(Wire::Event(Wire::EventKind::done));
            co_return;
        });
    };

    // No unfinished turns: no question.
    pending();
    startTurn(u"t1"_s, true);
    EXPECT_TRUE(restart.confirm());
    EXPECT_FALSE(asked);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(applied.count(), 1);
    EXPECT_FALSE(sources.restartNeeded());
    EXPECT_TRUE(mcp.removedPendingRestart.isEmpty());

    // Two running: asked, and a refusal changes nothing.
    pending();
    startTurn(u"t2"_s, false);
    startTurn(u"t3"_s, false);
    EXPECT_FALSE(restart.confirm());
    // t1 has finished, so two of the three turns count.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_TRUE(sources.restartNeeded());
    EXPECT_FALSE(mcp.removedPendingRestart.isEmpty());

    // The marks from the refused attempt still stand, so pending() isn't needed here.
    answer = true;
    EXPECT_TRUE(restart.confirm());
    EXPECT_EQ(hookCalls, 2);
    EXPECT_EQ(applied.count(), 2);
    EXPECT_FALSE(sources.restartNeeded());
    EXPECT_TRUE(mcp.removedPendingRestart.isEmpty());

    // Without anyone to ask, running turns keep OpenCode as it is.
    OpenCodeRestart unattended(turns, sources, &mcp);
    // t2 and t3 are still unfinished, and a missing callback counts as a refusal.
    EXPECT_FALSE(unattended.confirm());
    EXPECT_EQ(hookCalls, 2);

    EXPECT_EQ(OpenCodeRestart::question(1).informativeText, u"A turn is running. Restarting stops it."_s);
    EXPECT_EQ(OpenCodeRestart::question(3).informativeText, u"3 turns are running. Restarting stops them."_s);
    EXPECT_EQ(OpenCodeRestart::question(3).message, u"Restart OpenCode?"_s);
}

} // namespace
} // namespace kestrel
