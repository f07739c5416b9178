/*
 * Sends MCP settings requests as a client would and checks both the events that come back and the
 * state left in mcp and modelSources. mcpAnswer builds on answerTo and adds the shape of a
 * successful answer, while refusals go through answerTo alone. The lists compared here join two
 * sources, the fake OpenCode's /mcp reply and what earlier requests in the same test wrote, so the
 * order of requests within a test matters.
 */
#include "support/serverfixture.h"

#include "host/models/modelsourcestore.h"
#include "host/opencode/adaptertesting.h"
#include "kit/model/project.h"
#include "support/logcapture.h"

#include <QFile>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// The MCP settings requests, answered through the registry over a fake OpenCode.
class McpRequestsTest : public ServerFixture {
protected:
    void SetUp() override
    {
        // This reply is why web turns up in the lists below although no test saves it.
        opencode.route("GET", u"/mcp"_s, FakeReply::json(object(R"({"web": {"status": "connected"}})")));
        startServer();
    }

    QList<Wire::Event> answerTo(const Wire::Request &r)
    {
        WireTestClient *client = ask(r);
        // A failed expectation doesn't stop here: the events are still returned, so the caller's
        // own checks report too.
        EXPECT_TRUE(client->finishedAfterDone());
        return answer(*client);
    }

    // The one "mcp" answer: the listed names, and whether a restart was marked.
    Wire::Event mcpAnswer(const Wire::Request &r)
    {
        const QList<Wire::Event> events = answerTo(r);
        // The mcp event and the closing done. On an empty answer value(0) gives a default event,
        // so the checks below fail with a message instead of reading past the end.
        EXPECT_EQ(events.size(), 2);
        EXPECT_EQ(events.value(0).kind, u"mcp"_s) << events.value(0).text.value_or(QString()).toStdString();
        EXPECT_EQ(events.value(0).configPath, mcp.configPath());
        return events.value(0);
    }

    static QStringList names(const Wire::Event &event)
    {
        QStringList out;
        // An event without a list gives no names, just as an empty list does. Where the difference
        // matters, as after a restart, compare event.mcp itself.
        for (const McpServer &server : event.mcp.value_or(QList<McpServer>()))
            out.append(server.name);
        return out;
    }
};

McpServerConfig localServer(const QString &name)
{
    // Only the name varies, so a refusal of an otherwise untouched config comes from its name. The
    // log test relies on these two command words.
    McpServerConfig c{name, u"local"_s};
    c.command = QStringList{u"npx"_s, u"server"_s};
    return c;
}

TEST_F(McpRequestsTest, EditsThenAnswersWithTheList)
{
    const Wire::Event listed = mcpAnswer(Wire::Request(Wire::RequestKind::mcpList));
    EXPECT_EQ(names(listed), QStringList{u"web"_s});
    // An unmarked answer leaves the field out rather than sending false.
    EXPECT_FALSE(listed.restartNeeded.has_value());
    EXPECT_EQ(opencode.requestsTo(u"/mcp"_s).last().queryValue(u"directory"), Project::chatsFolder())
        << "without a project, the Chats folder";

    Wire::Request save(Wire::RequestKind::mcpSave);
    save.server = localServer(u"fs"_s);
    save.project = u"/p"_s;
    const Wire::Event saved = mcpAnswer(save);
    // The fake still reports just web, so fs can only come from what the save wrote.
    EXPECT_EQ(names(saved), (QStringList{u"fs"_s, u"web"_s}));
    EXPECT_EQ(saved.restartNeeded, true);
    EXPECT_EQ(opencode.requestsTo(u"/mcp"_s).last().queryValue(u"directory"), u"/p"_s);

    Wire::Request defaults(Wire::RequestKind::mcpDefaults);
    defaults.mcp = QMap<QString, bool>{{u"fs"_s, false}};
    // first() is fs here, because the list above puts it ahead of web.
    EXPECT_EQ(mcpAnswer(defaults).mcp->first().defaultEnabled, false);
    EXPECT_EQ(mcp.defaults(), (QMap<QString, bool>{{u"fs"_s, false}}));

    Wire::Request remove(Wire::RequestKind::mcpRemove);
    remove.name = u"fs"_s;
    EXPECT_EQ(names(mcpAnswer(remove)), QStringList{u"web"_s});
    // The name is remembered after the removal and cleared by the restart below.
    EXPECT_EQ(mcp.removedPendingRestart, QSet<QString>{u"fs"_s});

    // The restart answers at once with an empty list, the mark and the removals settled.
    int restarts = 0;
    // Stands in for the real restart and counts the calls. It captures a local by reference, so it
    // must not be called after this test body ends.
    modelSources.restartOpenCode = [&] { ++restarts; };
    const Wire::Event restarted = mcpAnswer(Wire::Request(Wire::RequestKind::mcpRestart));
    // Passes only if the list is present and empty; an answer without a list would fail.
    EXPECT_EQ(restarted.mcp, QList<McpServer>{});
    EXPECT_FALSE(restarted.restartNeeded.has_value());
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(modelSources.restartNeeded());
    EXPECT_TRUE(mcp.removedPendingRestart.isEmpty());
}

// A restart mark belongs to the page whose write waits on it: an MCP server saved marks the MCP
// page's answer, not the model list; the model list written marks no MCP answer; a remembered
// permission marks neither page, only the status menu's offer.
TEST_F(McpRequestsTest, ARestartMarkBelongsToThePageWhoseWriteWaits)
{
    using Cause = ModelSourceStore::RestartCause;
    Wire::Request save(Wire::RequestKind::mcpSave);
    save.server = localServer(u"fs"_s);
    const struct {
        const char *name;
        // Run inside the loop, after the mark is cleared, and not while the table is built.
        std::function<void()> write;
        bool mcpPage;
        bool modelSourcesPage;
    } cases[] = {
        {"an MCP server saved", [&] { mcpAnswer(save); }, true, false},
        {"the model list written", [&] { modelSources.setRestartNeeded(true); }, false, true},
        {"a permission rule written", [&] { modelSources.needRestartFor(Cause::permissions); }, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the mark from the case before would carry over: the saved server of the
        // first case would still mark the MCP answer in the second.
        modelSources.setRestartNeeded(false);
        c.write();
        EXPECT_TRUE(modelSources.restartNeeded()) << "the status menu offers the restart";
        // The absent field counts as false, so one comparison covers marked and unmarked pages.
        EXPECT_EQ(mcpAnswer(Wire::Request(Wire::RequestKind::mcpList)).restartNeeded.value_or(false), c.mcpPage);
        EXPECT_EQ(modelSources.restartNeededFor(Cause::modelList), c.modelSourcesPage);
    }
    // A restart settles every cause.
    modelSources.setRestartNeeded(false);
    EXPECT_FALSE(modelSources.restartNeeded());
    EXPECT_FALSE(mcpAnswer(Wire::Request(Wire::RequestKind::mcpList)).restartNeeded.has_value());
}

TEST_F(McpRequestsTest, MissingFieldsAndRefusals)
{
    Wire::Request invalid(Wire::RequestKind::mcpSave);
    // The dot is the one thing wrong with this config.
    invalid.server = localServer(u"a.b"_s);
    Wire::Request builtin(Wire::RequestKind::mcpRemove);
    builtin.name = u"kestrel"_s;
    Wire::Request absent(Wire::RequestKind::mcpRemove);
    absent.name = u"nope"_s;
    Wire::Request longName(Wire::RequestKind::mcpSave);
    // All letters, so the length is the only ground for refusal: 5,000 against a limit of 100.
    longName.server = localServer(QString(5000, u'n'));
    Wire::Request nulWord(Wire::RequestKind::mcpSave);
    nulWord.server = localServer(u"fs"_s);
    // The _s literal keeps its full length, so the NUL and the text after it both reach the
    // request; built from a plain character pointer, the word would end at "--root=/".
    nulWord.server->command->append(u"--root=/\0/etc"_s);
    Wire::Request escapeInHeader(Wire::RequestKind::mcpSave);
    escapeInHeader.server = McpServerConfig{.name = u"web"_s, .type = u"remote"_s, .url = u"https://example.com/mcp"_s};
    // Written out as is, this value would end its header line and start a second header, X-Other.
    escapeInHeader.server->headers = QMap<QString, QString>{{u"X-Token"_s, u"a\r\nX-Other: b"_s}};
    const QString controlText =
        u"The server's command, folder, URL, headers and variable names can't hold control characters (such as a NUL)."_s;
    const struct {
        const char *name;
        Wire::Request request;
        // A refusal is a failed event followed by done, so the link still ends normally and
        // answerTo's check holds.
        QStringList kinds;
        QString text;
    } cases[] = {
        {"save without a server", Wire::Request(Wire::RequestKind::mcpSave), {u"failed"_s, u"done"_s},
         u"The \"mcp.save\" request needs \"server\": the MCP server to save."_s},
        {"remove without a name", Wire::Request(Wire::RequestKind::mcpRemove), {u"failed"_s, u"done"_s},
         u"The \"mcp.remove\" request needs \"name\": the MCP server's name."_s},
        {"a name of 5,000 characters", longName, {u"failed"_s, u"done"_s},
         u"The name can't be longer than 100 characters."_s},
        {"a command word holding a NUL", nulWord, {u"failed"_s, u"done"_s}, controlText},
        {"a header holding a line break", escapeInHeader, {u"failed"_s, u"done"_s}, controlText},
        {"an invalid name", invalid, {u"failed"_s, u"done"_s},
         u"The name can only contain letters, digits, dashes and underscores."_s},
        {"the builtin", builtin, {u"failed"_s, u"done"_s},
         u"Kestrel's own tool server is managed by the app and can't be edited or removed."_s},
        {"a name not in the file", absent, {u"failed"_s, u"done"_s}, u"No MCP server named \"nope\" is in opencode.json."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<Wire::Event> events = answerTo(c.request);
        QStringList kinds;
        for (const Wire::Event &e : events)
            kinds.append(e.kind);
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(events.first().text.value_or(QString()), c.text);
    }
    // Nothing in this test saves successfully, so the file's mere existence would mean a refused
    // request had written before it was checked.
    EXPECT_FALSE(QFile::exists(mcp.configPath()));
}

// A program another device names is logged with that device, before anything runs it.
TEST_F(McpRequestsTest, ALocalServerFromAPairedDeviceIsLoggedWithItsName)
{
    const QByteArray key = pairPhone(u"Kim's phone"_s);
    Wire::Request save(Wire::RequestKind::mcpSave);
    save.server = localServer(u"fs"_s);
    LogCapture log;
    // The name a client logs in with is its own choice; the record names the paired device.
    WireTestClient *client = run(key, u"The owner's laptop"_s, save);
    EXPECT_EQ(answerKinds(*client), (QStringList{u"mcp"_s, u"done"_s}));
    const QStringList lines = log.messages(u"kestrel.server"_s);
    // The record holds the device, the server's name and the command words joined by spaces.
    EXPECT_TRUE(lines.contains(u"device Kim's phone saves local MCP server fs: npx server"_s)) << lines.join(u'\n').toStdString();
    EXPECT_FALSE(log.contains(u"owner's laptop saves"_s));

    // The desktop on this Mac is the user at the keyboard: nothing to note.
    log.clear();
    // The log had to be emptied first: the phone's line holds the same words and would fail the
    // check below.
    ask(save);
    EXPECT_FALSE(log.contains(u"saves local MCP server"_s));
}

} // namespace
} // namespace kestrel::test
