/*
 * Checks how the MCP servers page turns server reports into text, colours, rows, banners and
 * prompts. The text cases call static functions on hand-built servers. The others drive a real
 * registry store over scripted links: a test registers an answer, calls the model, lets queued
 * events run, then reads the model's state. Delayed answers wait on a manual clock, so a test can
 * look at the page while a load is still running.
 */
#include "desktop/pages/mcpserversmodel.h"

#include "support/await.h"
#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Shorthand for the optional fields of a server, filled by position in the tables below, so the
// order of the members matters. For example {{}, {}, true} leaves status and error unset and sets
// only configured. An unset field is a case of its own: configured unset reads like false in the
// status line.
struct Status {
    std::optional<QString> status;
    std::optional<QString> error;
    std::optional<bool> configured;
    std::optional<bool> defaultEnabled;
    std::optional<bool> builtin;
};

// Copies the fields one by one, unset ones included, so a case can tell "not reported" from an
// explicit false.
McpServer row(const QString &name, const Status &s)
{
    McpServer server;
    server.name = name;
    server.status = s.status;
    server.error = s.error;
    server.configured = s.configured;
    server.defaultEnabled = s.defaultEnabled;
    server.builtin = s.builtin;
    return server;
}

// Builds one answer event holding the complete server list. The defaults mean no restart is
// waiting and no config path was reported; the footer test depends on telling an absent path from
// a given one.
Wire::Event mcpEvent(QList<McpServer> servers, bool restartNeeded = false, std::optional<QString> path = {})
{
    Wire::Event event(Wire::EventKind::mcp);
    event.mcp = std::move(servers);
    event.restartNeeded = restartNeeded;
    event.configPath = std::move(path);
    return event;
}

// Closes the scripted answers below; a script gives it after the event that carries the data or
// the error.
const Wire::Event done{Wire::EventKind::done};

// Runs the event loop several times because handling one event can queue another, and a single
// pass could stop halfway. It doesn't move the manual clock, so an answer scripted with a delay
// stays pending until a test advances the timers.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// Each case pairs the fields with the exact line and colour. The second part of the line comes
// from configured, defaultEnabled or builtin: connected with defaultEnabled false adds "Off in new
// conversations", but with builtin also true the management tools text takes its place.
TEST(McpServersModelText, StatusLineAndColourFollowTheStatusAndWhereTheServerIsDefined)
{
    const QString dot = u" \u00B7 "_s;
    const struct {
        const char *name;
        QString server;
        Status status;
        QString line;
        AdaptiveColor colour;
    } cases[] = {
        {"not connected", u"a"_s, {{}, {}, true}, u"Not connected"_s, DesignColors::textFaint},
        {"connected, off by default", u"a"_s, {u"connected"_s, {}, true, false}, u"Connected"_s + dot + u"Off in new conversations"_s,
         DesignColors::success},
        {"failed with its reason", u"a"_s, {u"failed"_s, u"spawn ENOENT"_s, true}, u"Failed: spawn ENOENT"_s, DesignColors::danger},
        {"failed without one", u"a"_s, {u"failed"_s, {}, true}, u"Failed"_s, DesignColors::danger},
        {"needs sign-in", u"github"_s, {u"needs_auth"_s, {}, true},
         u"Needs sign-in (run opencode mcp auth github on the Mac)"_s, DesignColors::warning},
        {"needs a client id", u"a"_s, {u"needs_client_registration"_s, {}, true}, u"Needs an OAuth client id in its config"_s,
         DesignColors::warning},
        {"disabled", u"a"_s, {u"disabled"_s, {}, true}, u"Disabled in the config"_s, DesignColors::textFaint},
        {"an unknown word as it is", u"a"_s, {u"pending"_s, {}, true}, u"pending"_s, DesignColors::textFaint},
        {"a project's own", u"a"_s, {u"connected"_s, {}, false}, u"Connected"_s + dot + u"Defined by a project's own config"_s,
         DesignColors::success},
        {"configured unknown", u"a"_s, {u"connected"_s, {}, std::nullopt}, u"Connected"_s + dot + u"Defined by a project's own config"_s,
         DesignColors::success},
        {"the program's own, whatever its name", u"tools"_s, {u"connected"_s, {}, true, false, true},
         u"Connected"_s + dot + u"Kestrel's management tools: on in chats, off in projects"_s, DesignColors::success},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const McpServer server = row(c.server, c.status);
        EXPECT_EQ(McpServersModel::statusLine(server), c.line);
        EXPECT_EQ(McpServersModel::statusColor(server), c.colour);
    }
}

// The members are built from top to bottom and destroyed in reverse. The links use the timers, the
// store uses both and the model uses the store, so changing the order would leave one of them with
// a reference to something not yet built or already gone.
class McpServersModelTest : public ::testing::Test {
protected:
    ManualTimers timers;
    ScriptedLinks links{timers};
    McpRegistryStore store{links.maker(LinkTarget::local(QByteArray(32, 'k'))), timers};
    McpServersModel model{store};
};

TEST_F(McpServersModelTest, RowsOfferTheSwitchAndActionsOnlyWhereTheyApply)
{
    // One server of each kind: the program's own, one from a project's config, and one from the
    // edited file that doesn't say whether it is on by default.
    links.on(u"mcp.list"_s, QList<Wire::Event>{mcpEvent({row(u"kestrel"_s, {u"connected"_s, {}, true, {}, true}),
                                                         row(u"proj"_s, {u"connected"_s, {}, false}),
                                                         row(u"gh"_s, {u"connected"_s, {}, true})}),
                                               done});
    model.appeared();
    settle();
    const QList<McpServersModel::Row> rows = model.rows();
    // Must stop the test on a wrong size, since the checks below index the list.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].title, u"Kestrel tools"_s);
    EXPECT_FALSE(rows[0].showsSwitch);
    EXPECT_FALSE(rows[0].hasActions);
    EXPECT_TRUE(rows[1].showsSwitch);
    EXPECT_FALSE(rows[1].hasActions) << "a project's own server is not in the file the page edits";
    EXPECT_TRUE(rows[2].showsSwitch);
    EXPECT_TRUE(rows[2].switchOn) << "an absent default counts as on";
    EXPECT_TRUE(rows[2].hasActions);
}

TEST_F(McpServersModelTest, PlaceholderBannerAndFooterFollowTheStore)
{
    // The first load runs: the progress indicator.
    links.on(u"mcp.list"_s, ScriptedLinks::Script{{{ScriptedLinks::event(u"failed"_s, u"OpenCode isn't running."_s), 100ms},
                                                   {done, 0ms}}});
    // The answer is held for 100ms on the manual clock, which leaves the load unfinished at the
    // next check.
    model.appeared();
    EXPECT_EQ(model.placeholder(), McpServersModel::Placeholder::progress);
    timers.advance(100ms);
    settle();
    EXPECT_EQ(model.placeholder(), McpServersModel::Placeholder::none) << "the error line already says why";
    EXPECT_EQ(model.errorLine(), u"OpenCode isn't running."_s);
    EXPECT_FALSE(model.footer().has_value());

    // The new script answers the next refresh. An empty list without an error is what separates
    // the "empty" placeholder from the failed load above, and the path it carries makes the footer
    // appear.
    links.on(u"mcp.list"_s, QList<Wire::Event>{mcpEvent({}, false, u"/h/opencode.json"_s), done});
    model.refresh();
    settle();
    EXPECT_EQ(model.placeholder(), McpServersModel::Placeholder::empty);
    EXPECT_EQ(model.footer(), u"Servers live in /h/opencode.json on your Mac. A chat can manage them too: ask it to add or "
                              u"remove a server."_s);
    EXPECT_FALSE(model.showsRestartBanner());

    // A change waits for a restart while a load runs: the banner, its button disabled.
    links.on(u"mcp.list"_s, QList<Wire::Event>{mcpEvent({row(u"a"_s, {{}, {}, true})}, true), done});
    // This answer has no delay, so the restart flag is already in the store before the second,
    // slow load begins. The banner checked during that load therefore comes from the earlier
    // answer.
    model.refresh();
    settle();
    links.on(u"mcp.list"_s, ScriptedLinks::Script{{{mcpEvent({row(u"a"_s, {{}, {}, true})}, true), 100ms}, {done, 0ms}}});
    model.refresh();
    EXPECT_TRUE(model.showsRestartBanner());
    EXPECT_FALSE(model.restartEnabled());
    timers.advance(100ms);
    settle();
    EXPECT_TRUE(model.restartEnabled());

    // After Restart the banner goes and the progress shows until the reload answers.
    links.on(u"mcp.restart"_s, QList<Wire::Event>{mcpEvent({}, false, u"/h/opencode.json"_s), done});
    links.on(u"mcp.list"_s, QList<Wire::Event>{mcpEvent({row(u"a"_s, {u"connected"_s, {}, true})}), done});
    // The list answer has to be scripted before this call, because the reload follows by itself
    // once the wait after a restart is over.
    model.restart();
    settle();
    EXPECT_FALSE(model.showsRestartBanner());
    EXPECT_EQ(model.placeholder(), McpServersModel::Placeholder::progress);
    // Uses the store's own constant, so the test still holds if the wait gets longer or shorter.
    // Until the clock moves this far, settling alone leaves the progress indicator up.
    timers.advanceSettling(McpRegistryStore::restartWait);
    EXPECT_EQ(model.placeholder(), McpServersModel::Placeholder::none);
    EXPECT_EQ(model.rows().size(), 1);
}

TEST_F(McpServersModelTest, RemovalAsksFirstAndSendsTheNameOnlyWhenConfirmed)
{
    links.on(u"mcp.list"_s, QList<Wire::Event>{mcpEvent({row(u"github"_s, {u"connected"_s, {}, true})}), done});
    model.appeared();
    settle();
    // The reply carries the list as it is after the removal. It is empty, and that is why the rows
    // are gone at the end without another mcp.list.
    links.on(u"mcp.remove"_s, QList<Wire::Event>{mcpEvent({}), done});

    // First round: asking and then dismissing must clear the pending name and send no request at
    // all.
    model.askToRemove(u"github"_s);
    EXPECT_EQ(model.removeTitle(), u"Remove \"github\"?"_s);
    model.dismissRemove();
    EXPECT_FALSE(model.pendingRemove().has_value());
    EXPECT_TRUE(links.requests(u"mcp.remove"_s).isEmpty());

    // Second round: the earlier dismissal must not stand in the way of asking for the same name
    // again. The request count of one covers both rounds.
    model.askToRemove(u"github"_s);
    model.confirmRemove();
    settle();
    const QList<Wire::Request> sent = links.requests(u"mcp.remove"_s);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].name, u"github"_s);
    EXPECT_FALSE(model.pendingRemove().has_value());
    EXPECT_TRUE(model.rows().isEmpty());

    // The editor's identity keys the sheet.
    model.addServer();
    EXPECT_EQ(model.editor()->identity(), u"new"_s);
    model.closeEditor();
    EXPECT_FALSE(model.editor().has_value());
}

} // namespace
} // namespace kestrel::test
