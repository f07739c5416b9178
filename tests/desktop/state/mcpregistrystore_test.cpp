/*
 * Runs McpRegistryStore against scripted link answers and timers that move only when a test moves
 * them, so waits of seconds take no real time. A test registers the answer for a request kind with
 * links.on, calls the store, advances the timers where a step is delayed, and lets queued work run
 * through settle() before it reads the store. The links keep what was sent, which lets a test
 * check that nothing went out. An answer must be registered before the call that uses it, and a
 * later links.on for the same kind takes over from the earlier one.
 */
#include "desktop/state/mcpregistrystore.h"

#include "support/await.h"
#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Without a default the server is enabled but its defaultEnabled stays empty, so "on because
// nothing was said" differs from "on by default". Passing false sets both fields to false.
McpServer server(const QString &name, std::optional<bool> defaultEnabled = {})
{
    McpServer s;
    s.name = name;
    s.enabled = defaultEnabled.value_or(true);
    s.defaultEnabled = defaultEnabled;
    s.configured = true;
    return s;
}

// An argument left empty stays absent in the event. A missing list (nullopt) and a list with no
// servers are therefore two different answers, and the tests use both.
Wire::Event mcpEvent(std::optional<QList<McpServer>> servers, std::optional<bool> restartNeeded = {},
                     std::optional<QString> configPath = {})
{
    Wire::Event event(Wire::EventKind::mcp);
    event.mcp = std::move(servers);
    event.restartNeeded = restartNeeded;
    event.configPath = std::move(configPath);
    return event;
}

const Wire::Event done{Wire::EventKind::done};

// One round is not enough: a coroutine that resumes can queue the event that resumes the next one.
// The fixed count also ends if events keep coming.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// The order of the members matters: links is built on timers and store on both, and destruction
// runs the other way, so the store goes while they still exist.
class McpRegistryStoreTest : public ::testing::Test {
protected:
    // Keeps order and repeats, so one comparison checks both which requests went out and how many.
    QStringList kinds() const
    {
        QStringList out;
        for (const auto &sent : links.sent())
            out.append(sent.request.kind);
        return out;
    }

    ManualTimers timers;
    ScriptedLinks links{timers};
    McpRegistryStore store{links.maker(LinkTarget::local(QByteArray(32, 'k'))), timers};
};

TEST_F(McpRegistryStoreTest, AnAnswerReplacesEveryFieldItCarriesAndClearsWhatItLacks)
{
    // The cases share one store and need this order: the second answer carries nothing, and it can
    // show clearing only because the first has filled the list, the flag and the path.
    const struct {
        const char *name;
        Wire::Event answer;
        QStringList servers;
        bool restartNeeded;
        std::optional<QString> configPath;
    } cases[] = {
        {"full answer", mcpEvent(QList{server(u"a"_s), server(u"b"_s)}, true, u"/home/u/.config/opencode/opencode.json"_s),
         {u"a"_s, u"b"_s}, true, u"/home/u/.config/opencode/opencode.json"_s},
        {"no list, no flag, no path", mcpEvent(std::nullopt), {}, false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        links.on(u"mcp.list"_s, QList<Wire::Event>{c.answer, done});
        EXPECT_TRUE(await(store.send(Wire::Request(Wire::RequestKind::mcpList))));
        QStringList names;
        for (const McpServer &s : store.servers())
            names.append(s.name);
        EXPECT_EQ(names, c.servers);
        EXPECT_EQ(store.restartNeeded(), c.restartNeeded);
        EXPECT_EQ(store.configPath(), c.configPath);
        EXPECT_TRUE(store.loaded());
        EXPECT_FALSE(store.loading());
    }
}

TEST_F(McpRegistryStoreTest, LoadSendsOnceWhileLoadingOrLoaded)
{
    // The answer is held back for 100ms so that the second load() falls into the time when the
    // first is still under way.
    links.on(u"mcp.list"_s, ScriptedLinks::Script{{{mcpEvent(QList{server(u"a"_s)}), 100ms}, {done, 0ms}}});
    auto first = store.load();
    auto second = store.load();
    EXPECT_TRUE(store.loading());
    timers.advance(100ms);
    settle();
    EXPECT_TRUE(store.loaded());
    // Nobody advances the timers here, so a second request would wait for its 100ms and this call
    // would not return. It comes back because a loaded store sends nothing.
    QCoro::waitFor(store.load());
    EXPECT_EQ(kinds(), QStringList{u"mcp.list"_s});
}

TEST_F(McpRegistryStoreTest, FailuresShowTheirTextUntilTheNextExchangeAndADropShowsNothing)
{
    // Starts with one row and a raised flag, so the checks below can tell "left alone" from "was
    // empty anyway".
    links.on(u"mcp.list"_s, QList<Wire::Event>{mcpEvent(QList{server(u"a"_s)}, true), done});
    QCoro::waitFor(store.load());

    links.on(u"mcp.remove"_s, QList<Wire::Event>{ScriptedLinks::event(u"failed"_s, u"No server named x."_s), done});
    Wire::Request remove(Wire::RequestKind::mcpRemove);
    remove.name = u"x"_s;
    // The scripted answer ends with done, yet send gives false: the failure before it decides the
    // result.
    EXPECT_FALSE(await(store.send(remove)));
    EXPECT_EQ(store.error(), u"No server named x."_s);
    EXPECT_EQ(store.servers().size(), 1) << "the rows stay";
    EXPECT_TRUE(store.restartNeeded());
    EXPECT_FALSE(store.loading());

    // Lost after the request went out: no error, nothing changes.
    links.on(u"mcp.remove"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::interrupted)});
    EXPECT_FALSE(await(store.send(remove)));
    EXPECT_FALSE(store.error().has_value()) << "a new exchange clears the old failure";
    EXPECT_EQ(store.servers().size(), 1);
    EXPECT_FALSE(store.loading());

    // A Mac the link cannot reach: the link's own failure.
    ScriptedLinks unreachable(timers);
    McpRegistryStore other(unreachable.maker(LinkTarget::local(QByteArray(32, 'k'))), timers);
    // No answer was registered on these links, which is what makes the load fail.
    QCoro::waitFor(other.load());
    EXPECT_TRUE(other.error().has_value());
    EXPECT_FALSE(other.loaded());
}

TEST_F(McpRegistryStoreTest, SetDefaultShowsTheSwitchBeforeTheAnswerAndSendsItEvenForAnUnknownName)
{
    links.on(u"mcp.list"_s, QList<Wire::Event>{mcpEvent(QList{server(u"a"_s), server(u"b"_s)}), done});
    QCoro::waitFor(store.load());
    // The refusal comes 200ms late, which leaves time to look at the store between the switch and
    // the answer.
    links.on(u"mcp.defaults"_s, ScriptedLinks::Script{{{ScriptedLinks::event(u"failed"_s, u"Busy"_s), 200ms}, {done, 0ms}}});

    auto change = store.setDefault(u"b"_s, false);
    // Read with no settle() in between: setDefault has to change the row before it first waits.
    // Both the default and the effective state of b turn off, while a keeps its own.
    EXPECT_FALSE(store.servers()[1].isDefaultEnabled());
    EXPECT_FALSE(store.servers()[1].enabled);
    EXPECT_TRUE(store.servers()[0].isDefaultEnabled());
    timers.advance(200ms);
    settle();
    EXPECT_EQ(store.error(), u"Busy"_s);
    EXPECT_FALSE(store.servers()[1].isDefaultEnabled()) << "a refusal does not undo the switch";

    const QList<McpServer> before = store.servers();
    auto unknown = store.setDefault(u"zz"_s, false);
    EXPECT_EQ(store.servers(), before);
    timers.advance(200ms);
    settle();
    const QList<Wire::Request> sent = links.requests(u"mcp.defaults"_s);
    ASSERT_EQ(sent.size(), 2);
    // A request names just the server that was switched, not the whole table, so {b: false} says
    // nothing about a.
    EXPECT_EQ(sent[0].mcp, (QMap<QString, bool>{{u"b"_s, false}}));
    EXPECT_EQ(sent[1].mcp, (QMap<QString, bool>{{u"zz"_s, false}}));
}

TEST_F(McpRegistryStoreTest, RestartWaitsFourSecondsWithAnEmptyListThenListsAgain)
{
    links.on(u"mcp.list"_s, QList<Wire::Event>{mcpEvent(QList{server(u"a"_s)}, true), done});
    QCoro::waitFor(store.load());
    // The restart itself fails: the flag still goes, and the reload says whether it comes back.
    links.on(u"mcp.restart"_s, QList<Wire::Event>{ScriptedLinks::event(u"failed"_s, u"Turns are running."_s), done});
    links.on(u"mcp.list"_s, QList<Wire::Event>{mcpEvent(QList{server(u"a"_s)}, false, u"/c.json"_s), done});

    // Kept in a variable because it stays unfinished through the whole wait. The list answer
    // registered just above is the one the reload will get; its path tells it from the first
    // answer, which had none.
    auto restart = store.restart();
    settle();
    EXPECT_FALSE(store.restartNeeded());
    EXPECT_TRUE(store.loading());
    EXPECT_EQ(kinds(), (QStringList{u"mcp.list"_s, u"mcp.restart"_s}));
    QCoro::waitFor(store.load());
    EXPECT_EQ(links.sent().size(), 2u) << "a load during the wait sends nothing";

    // Stopping 1ms short and then adding that 1ms pins the wait from both sides: still two
    // requests before, the third right after.
    timers.advance(McpRegistryStore::restartWait - 1ms);
    settle();
    EXPECT_EQ(links.sent().size(), 2u);
    timers.advance(1ms);
    settle();
    EXPECT_EQ(kinds().last(), u"mcp.list"_s);
    EXPECT_FALSE(store.loading());
    EXPECT_EQ(store.configPath(), u"/c.json"_s);
}

TEST_F(McpRegistryStoreTest, RestartAnswerEmptiesTheListDuringTheWait)
{
    links.on(u"mcp.list"_s, QList<Wire::Event>{mcpEvent(QList{server(u"a"_s)}, true, u"/c.json"_s), done});
    QCoro::waitFor(store.load());
    // Here the restart succeeds and answers with a real but empty list, and the missing flag reads
    // as false. The mcp.list answer is still the first one, so the row and the raised flag return
    // after the wait.
    links.on(u"mcp.restart"_s, QList<Wire::Event>{mcpEvent(QList<McpServer>{}, std::nullopt, u"/c.json"_s), done});
    auto restart = store.restart();
    settle();
    EXPECT_TRUE(store.servers().isEmpty());
    EXPECT_FALSE(store.restartNeeded());
    EXPECT_TRUE(store.loading());
    EXPECT_EQ(store.configPath(), u"/c.json"_s);
    timers.advanceSettling(McpRegistryStore::restartWait);
    EXPECT_EQ(store.servers().size(), 1);
    EXPECT_TRUE(store.restartNeeded());
    EXPECT_FALSE(store.loading());
}

} // namespace
} // namespace kestrel::test
