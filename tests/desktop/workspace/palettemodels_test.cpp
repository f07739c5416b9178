/*
 * Drives the command palette and the slash palette as plain models, with no window and no real Mac
 * behind them. The fixture puts one palette at a time over a workspace state whose links are
 * scripted; the tests change the state or the query and then read the entry ids, the highlight and
 * the selection. What a pick does outside the state comes back through callbacks, which write down
 * inserted commands and count closings. The slash palette is asked through static functions, so
 * its test needs just the state's commands.
 */
#include "desktop/workspace/palettemodels.h"

#include "support/scriptedlinks.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using Key = CommandKPaletteModel::Key;

// The state is given a pointer to the links and the palette a reference to the state, so the
// members are declared in that order and destroyed in reverse.
class PaletteTest : public ::testing::Test {
protected:
    PaletteTest()
    {
        // The three commands differ on purpose: "init" has a description to search in, "review"
        // has an argument list, which later earns it a trailing space, and "chat-export" has
        // nothing but its name.
        state.commands().setCommands({AgentCommand{u"init"_s, u"Set up AGENTS.md"_s},
                                      AgentCommand{u"review"_s, u"Review changes"_s, u"command"_s, QStringList{u"x"_s}},
                                      AgentCommand{u"chat-export"_s}});
    }
    // Replaces the palette of an earlier call, so a reference kept from that call dangles; use the
    // new return value or the member instead. The state, the inserted names and the closing count
    // carry over.
    CommandKPaletteModel &open(std::function<void()> openDevices = {})
    {
        // Left at its default, openDevices is an empty function, and the palette then offers no
        // Devices entry.
        palette = std::make_unique<CommandKPaletteModel>(
            state, CommandKPaletteModel::Actions{[this](const AgentCommand &c) { inserted.append(c.name); },
                                                 [this] { ++dismissed; }, std::move(openDevices)});
        return *palette;
    }
    QStringList ids() const
    {
        QStringList out;
        for (const auto &entry : palette->entries())
            out.append(entry.id);
        return out;
    }
    // The scratch flag is what makes a project the chats project, and so what brings the New Chat
    // entry.
    void withChats()
    {
        Project chats{u"chats"_s, u"/chats"_s};
        chats.scratch = true;
        state.setProjects({chats});
    }

    ScriptedLinks links;
    WorkspaceState state{WorkspaceState::Options{&links, QByteArray(32, 'k')}};
    std::unique_ptr<CommandKPaletteModel> palette;
    QStringList inserted;
    // Counts closings over every palette a test opens; open() does not reset it.
    int dismissed = 0;
};

TEST_F(PaletteTest, EntriesMatchNewChatSessionsAndCommands)
{
    withChats();
    QList<Session> sessions;
    // Eight titled sessions and an untitled one make nine, more than the empty query shows: it
    // stops after six, session-0 to session-5, and goes on with the commands.
    for (int i = 0; i < 8; ++i)
        sessions.append(Session{QString::number(i), u"Chat about item %1"_s.arg(i), u"/w/proj/"_s});
    sessions.append(Session{u"untitled"_s, std::nullopt, u"/"_s});
    state.setSessions(sessions);
    CommandKPaletteModel &p = open();

    EXPECT_EQ(ids(), (QStringList{u"new-chat"_s, u"session-0"_s, u"session-1"_s, u"session-2"_s, u"session-3"_s,
                                  u"session-4"_s, u"session-5"_s, u"command-init"_s, u"command-review"_s,
                                  u"command-chat-export"_s}));
    // The folder is written "/w/proj/": the slash at its end does not count as an empty last
    // component.
    EXPECT_EQ(p.entries()[1].detail, u"proj"_s) << "the folder's last component";

    // Matching ignores case but takes spaces as typed, so two spaces in "new  chat" find nothing.
    // "item 7" reaches a session the empty query left out, "CHAT" still stops at six sessions, and
    // "agents" occurs only in the description of "init".
    const struct {
        QString query;
        QStringList ids;
    } cases[] = {
        {u"NEW CH"_s, {u"new-chat"_s}},
        {u"new  chat"_s, {}},
        {u"item 7"_s, {u"session-7"_s}},
        {u"CHAT"_s, {u"new-chat"_s, u"session-0"_s, u"session-1"_s, u"session-2"_s, u"session-3"_s, u"session-4"_s,
                     u"session-5"_s, u"command-chat-export"_s}},
        {u"agents"_s, {u"command-init"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        p.setQuery(c.query);
        EXPECT_EQ(ids(), c.ids);
    }

    // The palette stays open while the state changes under it. With New Chat gone the first
    // session moves up to index 0, which the checks below rely on.
    state.setProjects({});
    p.setQuery({});
    EXPECT_FALSE(ids().contains(u"new-chat"_s)) << "no chats project, no New Chat";
    state.setSessions({Session{u"untitled"_s, std::nullopt, u"/"_s}});
    EXPECT_EQ(p.entries()[0].title, u"Untitled session"_s);
    EXPECT_EQ(p.entries()[0].detail, u"/"_s) << "a folder without components shows as written";
}

TEST_F(PaletteTest, KeysMoveTheHighlightWithoutWrappingAndPickActs)
{
    withChats();
    state.setSessions({Session{u"a"_s, u"Alpha"_s}});
    CommandKPaletteModel &p = open();
    // New Chat, one session and three commands make five entries, so the last index is 4 and the
    // loop presses Down seven times, three more than needed.
    const int last = int(p.entries().size()) - 1;

    // Up at the top returns true although the highlight stays: the key counts as handled. Left
    // returns false, as the palette has no use for it.
    EXPECT_TRUE(p.press(Key::up));
    EXPECT_EQ(p.highlighted(), 0);
    for (int i = 0; i < last + 3; ++i)
        p.press(Key::down);
    EXPECT_EQ(p.highlighted(), last);
    EXPECT_FALSE(p.press(Key::left));
    EXPECT_EQ(p.highlighted(), last);
    p.setQuery(u"a"_s);
    EXPECT_EQ(p.highlighted(), 0) << "typing goes back to the first entry";

    // Down to the session, Return selects it and closes.
    p.setQuery({});
    p.press(Key::down);
    p.press(Key::enter);
    EXPECT_EQ(state.selection(), WorkspaceSelection::of(Session{u"a"_s, u"Alpha"_s}));
    EXPECT_EQ(dismissed, 1);

    // A command goes to the composer, not to the selection.
    open().pick(2);
    // Index 2 is "init", after New Chat at 0 and the session at 1.
    EXPECT_EQ(inserted, QStringList{u"init"_s});
    EXPECT_TRUE(state.selection()->isSession());
    open().pick(0);
    // Picking New Chat selects the chats project itself, not a session.
    EXPECT_EQ(state.selection()->kind, WorkspaceSelection::Kind::project);

    open().press(Key::escape);
    // Return, the two picks and Escape make four; a pick closes the palette just as Escape does.
    EXPECT_EQ(dismissed, 4);
}

// The pages of the sidebar's places and the Devices window are found by name, so the keyboard
// reaches them from anywhere; the empty query keeps to sessions and commands.
TEST_F(PaletteTest, PlacesAndDevicesAreFoundByName)
{
    // Without commands and without a chats project, what a query finds can come only from places
    // and sessions.
    state.commands().setCommands({});
    state.setSessions({Session{u"s"_s, u"Sources of truth"_s}});
    int devicesOpened = 0;
    // Starts at -1, a value the closing count cannot have, so a callback that did not run cannot
    // pass for one that ran before any closing.
    int dismissedWhenOpened = -1;
    CommandKPaletteModel &p = open([&] {
        ++devicesOpened;
        dismissedWhenOpened = dismissed;
    });
    EXPECT_EQ(ids(), QStringList{u"session-s"_s});

    // "s" occurs in the names of all four places and in the session's title, which shows the
    // order: places first, in a fixed order, then sessions.
    const struct {
        QString query;
        QStringList ids;
    } cases[] = {
        {u"mcp"_s, {u"place-mcp-servers"_s}},
        {u"SOURCES"_s, {u"place-model-sources"_s, u"session-s"_s}},
        {u"dev"_s, {u"place-devices"_s}},
        {u"sched"_s, {u"place-scheduled"_s}},
        {u"s"_s, {u"place-scheduled"_s, u"place-mcp-servers"_s, u"place-model-sources"_s, u"place-devices"_s,
                 u"session-s"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        p.setQuery(c.query);
        EXPECT_EQ(ids(), c.ids);
    }

    p.setQuery(u"mcp"_s);
    p.press(Key::enter);
    EXPECT_EQ(state.selection(), WorkspaceSelection::page(WorkspaceSelection::Kind::mcpServers));
    open().setQuery(u"model"_s);
    // Goes through the member because the open() above destroyed the palette that p refers to.
    palette->press(Key::enter);
    EXPECT_EQ(state.selection(), WorkspaceSelection::page(WorkspaceSelection::Kind::modelSources));

    CommandKPaletteModel &again = open([&] {
        ++devicesOpened;
        dismissedWhenOpened = dismissed;
    });
    again.setQuery(u"devices"_s);
    again.press(Key::enter);
    EXPECT_EQ(devicesOpened, 1);
    // Return on "mcp", on "model" and on "devices" makes three closings. The callback must already
    // read 3; run before the closing, it would have read 2.
    EXPECT_EQ(dismissedWhenOpened, dismissed) << "the palette is gone before the window opens";
    EXPECT_EQ(state.selection(), WorkspaceSelection::page(WorkspaceSelection::Kind::modelSources))
        << "the Devices window is no page: the selection stays";

    // Without a way to open the window there is no entry for it; on a paired Mac no model sources.
    open().setQuery(u"devices"_s);
    EXPECT_TRUE(ids().isEmpty());
    state.switchMac(PairedPeer{u"MAC-2"_s, u"Studio"_s});
    open().setQuery(u"sources"_s);
    // Checks for the absence of this one id and not for an empty list, as the session "Sources of
    // truth" matches the query too.
    EXPECT_FALSE(ids().contains(u"place-model-sources"_s));
}

TEST_F(PaletteTest, WithNoEntriesDownLeavesNothingHighlightedAndReturnOnlyCloses)
{
    // The query matches none of the three commands, so the list is empty. The highlight is then -1
    // and not 0, and Return must cope with having no entry to act on.
    CommandKPaletteModel &p = open();
    p.setQuery(u"nothing like this"_s);
    p.press(Key::down);
    EXPECT_EQ(p.highlighted(), -1);
    p.press(Key::enter);
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(inserted.isEmpty());
    EXPECT_FALSE(state.selection().has_value());
}

// No value means the slash palette is hidden, while an empty list means it shows without a match.
// After trimming, a space or a line break behind the name hides it; a tab does not, so "/re\tx" is
// looked up as one name and finds nothing.
TEST_F(PaletteTest, SlashPaletteShowsWhileANameIsTypedAndInsertsTheCommand)
{
    const struct {
        QString text;
        std::optional<QStringList> names;
    } cases[] = {
        {u"/"_s, QStringList{u"init"_s, u"review"_s, u"chat-export"_s}},
        {u"  /re"_s, QStringList{u"review"_s}},
        {u"/review "_s, QStringList{u"review"_s}}, // trimmed first: a picked command with room for arguments
        {u"/re\tx"_s, QStringList{}},
        {u"/review x"_s, std::nullopt},
        {u"/re\n"_s, QStringList{u"review"_s}},
        {u"/re\nx"_s, std::nullopt},
        {u"hello"_s, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto shown = SlashPalette::suggestions(c.text, state.commands());
        // Has to be an ASSERT: with a mismatch the code below would read an optional without a
        // value.
        ASSERT_EQ(shown.has_value(), c.names.has_value());
        if (!shown)
            continue;
        QStringList names;
        for (const AgentCommand &command : *shown)
            names.append(command.name);
        EXPECT_EQ(names, *c.names);
    }

    const AgentCommand review = state.commands().commands()[1];
    // "review" has an argument list, so its insertion ends in a space, ready for typing; "init"
    // has none and gets no space.
    EXPECT_EQ(SlashPalette::insertion(review), u"/review "_s);
    EXPECT_EQ(SlashPalette::insertion(AgentCommand{u"init"_s}), u"/init"_s);

    // The flag in the last field wins over the source "mcp" and reads "subagent". The plain source
    // "command" gets no badge, the same as no source at all.
    const struct {
        AgentCommand command;
        QString badge;
    } badges[] = {
        {AgentCommand{u"a"_s, {}, u"mcp"_s, {}, true}, u"subagent"_s},
        {AgentCommand{u"b"_s, {}, u"mcp"_s}, u"mcp"_s},
        {AgentCommand{u"c"_s, {}, u"command"_s}, {}},
        {AgentCommand{u"d"_s}, {}},
    };
    for (const auto &b : badges)
        EXPECT_EQ(SlashPalette::row(b.command).badge, b.badge) << b.command.name.toStdString();
}

} // namespace
} // namespace kestrel::test
