/*
 * Checks the menu entries and button labels that ComposerMenus builds from the model, agent and
 * MCP stores, and how a chosen entry's id changes those stores. Replies are scripted on
 * ScriptedLinks before the load that asks for them; the loaded store then feeds the menu
 * functions. Entries and labels are values taken at the moment of the call, so after a choice the
 * tests build them again instead of looking at the old ones. The provider grouping is tested on
 * its own, with no store or link.
 */
#include "desktop/conversation/composermenus.h"
#include "desktop/state/agentstores.h"
#include "desktop/state/mcpstore.h"

#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <gtest/gtest.h>

namespace kestrel {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MenuEntry and not move into the unnamed one below. Children are printed only as a count, so a
// mismatch inside a submenu shows up as two parents that may print alike.
void PrintTo(const MenuEntry &entry, std::ostream *os)
{
    *os << "{" << int(entry.kind) << " \"" << entry.title.toStdString() << "\" " << entry.symbol.toStdString() << " #"
        << entry.id.toStdString() << " (" << entry.children.size() << ")}";
}

namespace test {
namespace {

using namespace Qt::StringLiterals;
using Tone = MenuLabel::Tone;

// The provider's id is its name in lower case, and a model is chosen by provider id, slash, model
// id: the one made from "P" and "a" is named "p/a" in the tests below.
AgentModel model(const QString &provider, const QString &id, const QString &name)
{
    return AgentModel{provider.toLower(), id, name, provider};
}

// Reads one level only: a submenu or section gives its own title, and its children need a call of
// their own. Dividers become "---" so that their place in the menu is compared too.
QStringList titles(const QList<MenuEntry> &entries)
{
    QStringList out;
    for (const MenuEntry &entry : entries)
        out.append(entry.kind == MenuEntry::Kind::divider ? u"---"_s : entry.title);
    return out;
}

Wire::Event modelsEvent(QList<AgentModel> models, std::optional<QString> defaultID = {})
{
    Wire::Event event(Wire::EventKind::models);
    event.models = std::move(models);
    event.defaultModel = std::move(defaultID);
    return event;
}

TEST(ProviderGroups, SortByTextAsWrittenAndKeepTies)
{
    const QList<AgentModel> models{
        model(u"anthropic"_s, u"1"_s, u"sonnet"_s), model(u"OpenAI"_s, u"2"_s, u"gpt-4o"_s),
        model(u"OpenAI"_s, u"3"_s, u"GPT-5"_s),     model(u"anthropic"_s, u"4"_s, u"Haiku"_s),
        model(u"OpenAI"_s, u"5"_s, u"GPT-5"_s),     model(u"Zeta"_s, u"6"_s, u"z"_s),
    };
    // Upper case sorts before lower case here, so "Zeta" comes before "anthropic" and "GPT-5"
    // before "gpt-4o"; ignoring case would reverse both pairs. The two models named "GPT-5" have
    // ids 3 and 5 and must keep that input order.
    const QList<ProviderGroup> groups = sortedProviderGroups(modelsByProvider(models));
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0].provider, u"OpenAI"_s);
    EXPECT_EQ(groups[1].provider, u"Zeta"_s);
    EXPECT_EQ(groups[2].provider, u"anthropic"_s);
    EXPECT_EQ(groups[0].models, (QList<AgentModel>{models[2], models[4], models[1]}));
    EXPECT_EQ(groups[2].models, (QList<AgentModel>{models[3], models[0]}));
}

class ComposerMenusTest : public ::testing::Test {
protected:
    // The order of these members matters: links refers to timers, and the stores take their link
    // makers from links. Members are built from the top down and destroyed in reverse, so the
    // stores go first.
    ManualTimers timers;
    ScriptedLinks links{timers};
    const LinkTarget local = LinkTarget::local(QByteArray(32, 'k'));
    ModelStore models{links.maker(local), ChoiceKey{}};
    AgentStore agents{links.maker(local), ChoiceKey{}};
    McpStore mcp{u"/w/app"_s, std::nullopt, links.maker(local)};

    void listModels(QList<AgentModel> list, std::optional<QString> defaultID = {})
    {
        // The reply must be in place before load() sends its request; waitFor then runs the event
        // loop until the load has finished.
        links.on(u"models"_s, QList<Wire::Event>{modelsEvent(std::move(list), std::move(defaultID))});
        QCoro::waitFor(models.load());
    }
    void listServers(QList<McpServer> servers)
    {
        Wire::Event event(Wire::EventKind::mcp);
        event.mcp = std::move(servers);
        links.on(u"mcp"_s, QList<Wire::Event>{event});
        QCoro::waitFor(mcp.load());
    }
};

TEST_F(ComposerMenusTest, TwelveModelsStayFlatAndAThirteenthGroupsThem)
{
    QList<AgentModel> list;
    // Counts down so that the store's order, m12 first, differs from the order by name. Odd
    // numbers go to beta and even ones to Alpha, six each.
    for (int i = 12; i >= 1; --i)
        list.append(model(i % 2 ? u"beta"_s : u"Alpha"_s, QString::number(i), u"m%1"_s.arg(i, 2, 10, QChar(u'0'))));
    listModels(list);
    QList<MenuEntry> entries = ComposerMenus::modelEntries(models);
    ASSERT_EQ(entries.size(), 13);
    EXPECT_EQ(entries[0], MenuEntry::button(u"Mac's default"_s, ComposerMenus::defaultModelID, u"checkmark"_s));
    EXPECT_EQ(entries[1].title, u"m12"_s) << "the store's order";

    // Added last but named to sort first: inside the beta submenu m00 must lead, which shows that
    // grouping also sorts, while the flat menu kept the store's order.
    list.append(model(u"beta"_s, u"13"_s, u"m00"_s));
    listModels(list);
    entries = ComposerMenus::modelEntries(models);
    ASSERT_EQ(titles(entries), (QStringList{u"Mac's default"_s, u"Alpha"_s, u"beta"_s}));
    EXPECT_EQ(entries[1].kind, MenuEntry::Kind::submenu);
    EXPECT_EQ(titles(entries[2].children), (QStringList{u"m00"_s, u"m01"_s, u"m03"_s, u"m05"_s, u"m07"_s, u"m09"_s, u"m11"_s}));

    ComposerMenus::chooseModel(models, u"beta/3"_s);
    ASSERT_TRUE(models.selected());
    EXPECT_EQ(models.selected()->name, u"m03"_s);
    entries = ComposerMenus::modelEntries(models);
    EXPECT_EQ(entries[0].symbol, u"desktopcomputer"_s);
    // Index 2 is m03, after m00 and m01. The default entry swaps its checkmark for the computer
    // symbol as soon as a model is selected.
    EXPECT_EQ(entries[2].children[2].symbol, u"checkmark"_s);
    EXPECT_EQ(entries[2].children[1].symbol, QString());
    ComposerMenus::chooseModel(models, ComposerMenus::defaultModelID);
    EXPECT_FALSE(models.selected());
}

TEST_F(ComposerMenusTest, AFailedListOffersTryAgainAndTheLabelSpinsWhileLoading)
{
    listModels({});
    QList<MenuEntry> entries = ComposerMenus::modelEntries(models);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].kind, MenuEntry::Kind::section);
    EXPECT_EQ(entries[0].title, u"No tool-capable models are configured in OpenCode."_s);
    EXPECT_EQ(entries[0].children, (QList<MenuEntry>{MenuEntry::button(u"Try again"_s, ComposerMenus::retryID, u"arrow.clockwise"_s)}));
    EXPECT_EQ(entries[1].title, u"Mac's default"_s);

    // "Try again" loads once more; the answer comes a moment later.
    links.on(u"models"_s, ScriptedLinks::Script{{{modelsEvent({model(u"P"_s, u"a"_s, u"Alpha"_s)}, u"p/a"_s), std::chrono::milliseconds(300)}}});
    // Only starts the load, without waiting for it, so the label can be read while it is still
    // spinning. The reply is held until the manual clock has moved 300 ms.
    ComposerMenus::chooseModel(models, ComposerMenus::retryID);
    EXPECT_EQ(ComposerMenus::modelLabel(models),
              (MenuLabel{u"Default model"_s, u"chevron.down"_s, true, Tone::neutral, u"Model: Default model. Tap to change."_s}));
    timers.advance(std::chrono::milliseconds(300));
    QCoreApplication::processEvents();
    EXPECT_EQ(links.requests(u"models"_s).size(), 2);
    // Nothing has been selected: the name comes from the default "p/a" sent with the list.
    EXPECT_EQ(ComposerMenus::modelLabel(models),
              (MenuLabel{u"Alpha"_s, u"chevron.down"_s, false, Tone::neutral, u"Model: Alpha. Tap to change."_s}));
    EXPECT_EQ(ComposerMenus::modelEntries(models).size(), 2);
}

TEST_F(ComposerMenusTest, TheBuildAgentStandsForTheDefault)
{
    Wire::Event listed(Wire::EventKind::agents);
    listed.agents = QList<AgentInfo>{{u"build"_s}, {u"plan"_s}, {u"Plan"_s}, {u"code review"_s}};
    links.on(u"agents"_s, QList<Wire::Event>{listed});
    QCoro::waitFor(agents.refresh());

    // The cases run in order on one store. "build" comes last so that it has a choice to clear,
    // which the check after the loop relies on.
    const struct {
        const char *name;
        QString choose;
        QStringList checked;
        MenuLabel label, compact;
    } cases[] = {
        {"plan", u"plan"_s, {u"plan"_s},
         {u"Plan"_s, u"eye"_s, false, Tone::accent, u"Agent: Plan"_s}, {{}, u"eye"_s, false, Tone::accent, u"Agent: Plan"_s}},
        {"capital Plan is another agent", u"Plan"_s, {u"Plan"_s},
         {u"Plan"_s, {}, false, Tone::neutral, u"Agent: Plan"_s}, {{}, u"person.crop.circle"_s, false, Tone::neutral, u"Agent: Plan"_s}},
        {"two words", u"code review"_s, {u"code review"_s},
         {u"Code Review"_s, {}, false, Tone::neutral, u"Agent: Code Review"_s},
         {{}, u"person.crop.circle"_s, false, Tone::neutral, u"Agent: Code Review"_s}},
        {"build clears the choice", u"build"_s, {u"build"_s},
         {u"Build"_s, {}, false, Tone::neutral, u"Agent: Build"_s}, {{}, u"hammer"_s, false, Tone::neutral, u"Agent: Build"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ComposerMenus::chooseAgent(agents, c.choose);
        QStringList checked;
        // Collects ids, not titles, because "plan" and "Plan" are both titled "Plan".
        for (const MenuEntry &entry : ComposerMenus::agentEntries(agents)) {
            if (entry.symbol == u"checkmark")
                checked.append(entry.id);
        }
        EXPECT_EQ(checked, c.checked);
        EXPECT_EQ(ComposerMenus::agentLabel(agents, false), c.label);
        EXPECT_EQ(ComposerMenus::agentLabel(agents, true), c.compact);
    }
    EXPECT_FALSE(agents.selected());
    EXPECT_EQ(titles(ComposerMenus::agentEntries(agents)), (QStringList{u"Build"_s, u"Plan"_s, u"Plan"_s, u"Code Review"_s}));
}

TEST_F(ComposerMenusTest, ToolsMenuSwitchesServersForThisConversation)
{
    McpServer kestrel{u"kestrel"_s, u"connected"_s, true};
    kestrel.builtin = true;
    listServers({{u"git"_s, u"failed"_s, true}, {u"docs"_s, std::nullopt, true}, kestrel});
    EXPECT_EQ(titles(ComposerMenus::mcpEntries(mcp)),
              (QStringList{u"git (offline)"_s, u"docs"_s, u"Kestrel tools"_s, u"---"_s, u"All On"_s, u"All Off"_s}));
    // Counts the switches, not the connections: git has failed and still makes it 3 of 3.
    EXPECT_EQ(ComposerMenus::mcpLabel(mcp, false),
              (MenuLabel{u"Tools"_s, u"wrench.and.screwdriver"_s, false, Tone::neutral, u"Tools: 3 of 3 MCP servers on. Tap to change."_s}));
    EXPECT_FALSE(mcp.toolSwitches()) << "nothing to send while the user left every server on";

    ComposerMenus::chooseMcp(mcp, u"server:docs"_s);
    EXPECT_EQ(ComposerMenus::mcpEntries(mcp)[1].symbol, QString());
    EXPECT_EQ(ComposerMenus::mcpEntries(mcp)[0].symbol, u"checkmark"_s);
    EXPECT_EQ(ComposerMenus::mcpLabel(mcp, false),
              (MenuLabel{u"Tools 2/3"_s, u"wrench.and.screwdriver"_s, false, Tone::accent, u"Tools: 2 of 3 MCP servers on. Tap to change."_s}));
    EXPECT_EQ(ComposerMenus::mcpLabel(mcp, true).text, QString());
    // Once one switch is touched the map holds all three servers, under their own names:
    // "kestrel", not the title "Kestrel tools".
    EXPECT_EQ(mcp.toolSwitches(), (QMap<QString, bool>{{u"git"_s, true}, {u"docs"_s, false}, {u"kestrel"_s, true}}));

    ComposerMenus::chooseMcp(mcp, ComposerMenus::allOnID);
    EXPECT_EQ(mcp.label(), u"Tools"_s);
    EXPECT_TRUE(mcp.toolSwitches()) << "a touched switch is sent even when all are on again";
    ComposerMenus::chooseMcp(mcp, ComposerMenus::allOffID);
    EXPECT_EQ(mcp.label(), u"Tools 0/3"_s);
}

TEST_F(ComposerMenusTest, OneServerHasNoAllOnOrOffAndAFailureOffersTryAgain)
{
    Wire::Event failed = ScriptedLinks::event(u"failed"_s, u"OpenCode isn't running."_s);
    Wire::Event one(Wire::EventKind::mcp);
    one.mcp = QList<McpServer>{{u"git"_s, u"connected"_s, false}};
    // One reply carries both a failure and a list, so the menu shows the error text above the
    // server it still knows.
    links.on(u"mcp"_s, QList<Wire::Event>{failed, one});
    QCoro::waitFor(mcp.load());
    const QList<MenuEntry> entries = ComposerMenus::mcpEntries(mcp);
    EXPECT_EQ(titles(entries), (QStringList{u"OpenCode isn't running."_s, u"git"_s}));
    EXPECT_EQ(links.requests(u"mcp"_s).size(), 1);
    EXPECT_EQ(links.requests(u"mcp"_s)[0].project, u"/w/app"_s);
    ComposerMenus::chooseMcp(mcp, ComposerMenus::retryID);
    QCoreApplication::processEvents();
    EXPECT_EQ(links.requests(u"mcp"_s).size(), 2);

    McpStore empty{u"/w/app"_s, std::nullopt, links.maker(local)};
    // With no servers loaded the call still counts as a touch, but the label stays plain instead
    // of reading 0/0.
    empty.setAll(false);
    EXPECT_TRUE(empty.touched());
    EXPECT_EQ(empty.label(), u"Tools"_s);
}

} // namespace
} // namespace test
} // namespace kestrel
