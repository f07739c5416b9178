/*
 * Checks how the registry combines opencode.json, the servers OpenCode reports, the stored
 * defaults and a session's permission rules. Tests write the file and set the fake's answers
 * first, then call list() or applyDefaults() and compare the rows, the rules written to the
 * session or the requests the fake received. The registry keeps its defaults in memory from one
 * call to the next, so loops over cases set them anew where they matter. The last two tests need
 * no fake OpenCode: they check the status texts and the tool server's URL.
 */
#include "registryfixture.h"

#include "kit/model/project.h"
#include "support/logcapture.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// A registry over a temporary opencode.json and settings file, asking a fake OpenCode.
class McpRegistryTest : public RegistryFixture {
protected:
    void reportServers(const char *servers) { fake.server.route("GET", u"/mcp"_s, FakeReply::json(object(servers))); }

    // Without a session, `enabled` in the rows follows the defaults; with one, it follows the
    // session's rules and the global denies.
    QList<McpServer> list(const QString &directory, std::optional<QString> session = std::nullopt)
    {
        auto rows = await(registry->list(directory, std::move(session), fake.adapter));
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one. On failure the caller gets an empty list.
        EXPECT_TRUE(rows.ok());
        return rows.ok() ? *rows : QList<McpServer>();
    }

    static QStringList names(const QList<McpServer> &rows)
    {
        QStringList out;
        for (const McpServer &row : rows)
            out.append(row.name);
        return out;
    }

    // The pointer leads into `rows`, so the list must be kept in a variable for as long as the row
    // is used. An unknown name records a failure and gives null.
    static const McpServer *row(const QList<McpServer> &rows, const QString &name)
    {
        for (const McpServer &r : rows) {
            if (r.name == name)
                return &r;
        }
        ADD_FAILURE() << "no row " << name.toStdString();
        return nullptr;
    }

    void applyDefaults(const QString &directory)
    {
        QCoro::waitFor(registry->applyDefaults(u"ses_1"_s, directory, fake.adapter));
    }
};

TEST_F(McpRegistryTest, ListMergesTheFileWithWhatOpenCodeReports)
{
    // "Beta" has no type and is taken as remote because of its URL. "broken" has a type that is
    // not accepted, so it gets no row at all instead of failing the whole list.
    writeConfig(R"({
        "mcp": {
            "kestrel": {"type": "remote", "url": "http://127.0.0.1:8767/mcp", "oauth": false},
            "Beta": {"url": "https://beta.test/mcp"},
            "alpha": {"type": "local", "command": ["npx", "alpha"]},
            "off": {"type": "local", "command": ["off"], "enabled": false},
            "plain": {"type": "local", "command": ["plain"]},
            "broken": {"type": "sse", "url": "https://x"}
        },
        "permission": {"kestrel_*": "deny"}
    })");
    reportServers(R"({
        "alpha": {"status": "connected"},
        "Beta": {"status": "failed", "error": "401"},
        "kestrel": {"status": "connected"},
        "project": {"status": "disabled"}
    })");
    registry->setDefaults({{u"plain"_s, false}});

    const QList<McpServer> rows = list(u"/work/app"_s);
    // Names are sorted without regard to case, so "alpha" comes before "Beta". Servers from the
    // file and from the report are sorted together, and the built-in one goes last whatever its
    // name.
    ASSERT_EQ(names(rows), (QStringList{u"alpha"_s, u"Beta"_s, u"off"_s, u"plain"_s, u"project"_s, u"kestrel"_s}));
    EXPECT_EQ(fake.server.requests().first().target, "/mcp?directory=/work/app");

    McpServerConfig alpha{.name = u"alpha"_s, .type = u"local"_s, .command = QStringList{u"npx"_s, u"alpha"_s}};
    McpServerConfig beta{.name = u"Beta"_s, .type = u"remote"_s, .url = u"https://beta.test/mcp"_s};
    McpServerConfig off{.name = u"off"_s, .type = u"local"_s, .command = QStringList{u"off"_s}, .enabled = false};
    McpServerConfig plain{.name = u"plain"_s, .type = u"local"_s, .command = QStringList{u"plain"_s}};
    // No session is named, so the enabled and default flags agree in every row. They are separate
    // from the status: "off" is disabled in the file, yet its tools count as on, while "plain" is
    // off only because of its stored default.
    const QList<McpServer> expected{
        {u"alpha"_s, u"connected"_s, true, true, u"local"_s, u"npx alpha"_s, true, {}, {}, alpha},
        {u"Beta"_s, u"failed"_s, true, true, u"remote"_s, u"https://beta.test/mcp"_s, true, {}, u"401"_s, beta},
        // Switched off in the file and not reported: "disabled" all the same.
        {u"off"_s, u"disabled"_s, true, true, u"local"_s, u"off"_s, true, {}, {}, off},
        // Neither reported nor switched off: no status.
        {u"plain"_s, {}, false, false, u"local"_s, u"plain"_s, true, {}, {}, plain},
        // Only OpenCode knows it, from the project's own configuration.
        {u"project"_s, u"disabled"_s, true, true, {}, {}, false, {}, {}, {}},
        // The built-in shows no entry of its own, and is off outside the Chats folder.
        {u"kestrel"_s, u"connected"_s, false, false, u"remote"_s, u"http://127.0.0.1:8767/mcp"_s, true, true, {}, {}},
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(McpRegistryTest, TheBuiltinIsOnByDefaultOnlyInTheChatsFolder)
{
    reportServers(R"({"kestrel": {"status": "connected"}, "web": {"status": "connected"}})");
    // The folder has to match exactly. A folder inside the Chats folder counts as any other
    // project, so comparing only the start of the path would break the third case.
    const struct {
        const char *name;
        QString directory;
        bool on;
    } cases[] = {
        {"the Chats folder", Project::chatsFolder(), true},
        {"a project folder", u"/work/app"_s, false},
        {"a folder inside the Chats folder", Project::chatsFolder() + u"/sub"_s, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<McpServer> rows = list(c.directory);
        // Fixes the order first, because the checks below reach the built-in server as rows[1] and
        // the ordinary one as rows[0].
        ASSERT_EQ(names(rows), (QStringList{u"web"_s, u"kestrel"_s}));
        EXPECT_EQ(rows[1].enabled, c.on);
        EXPECT_EQ(rows[1].defaultEnabled, c.on);
        EXPECT_TRUE(rows[0].enabled);
    }
}

TEST_F(McpRegistryTest, InASessionItsSwitchesDecideAndAGlobalDenyMeansOff)
{
    // A server's rules are keyed by its name plus "_*", with characters such as the dot replaced:
    // "my.srv" is matched by "my_srv_*".
    writeConfig(R"({"permission": {"Beta_*": "deny", "denied_*": "deny", "my_srv_*": "allow"}})");
    reportServers(R"({"alpha": {}, "Beta": {}, "denied": {}, "my.srv": {}, "open": {}})");
    // The session's rules come before the global ones. The "bash" rule belongs to no server and
    // must not affect any row.
    FakeSessionRules session(fake.server, u"ses_1"_s, json(R"([
        {"permission": "alpha_*", "pattern": "*", "action": "deny"},
        {"permission": "Beta_*", "pattern": "*", "action": "allow"},
        {"permission": "bash", "pattern": "*", "action": "ask"}
    ])").toArray());
    // A stored default does not count once a session is named.
    registry->setDefaults({{u"open"_s, false}});

    const QList<McpServer> rows = list(u"/p"_s, u"ses_1"_s);
    const struct {
        const char *name;
        bool enabled;
    } cases[] = {
        {"alpha", false},  // the session's own switch
        {"Beta", true},    // the session lifts the global deny
        {"denied", false}, // no switch, globally denied
        {"my.srv", true},  // no switch; its prefix is allowed, not denied
        {"open", true},    // no switch, not denied
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (const McpServer *r = row(rows, QString::fromUtf8(c.name))) {
            EXPECT_EQ(r->enabled, c.enabled);
        }
    }
    // The row still reports the stored default next to the session's state: "open" is on in this
    // session but off for new conversations.
    EXPECT_EQ(row(rows, u"open"_s)->defaultEnabled, false);
    EXPECT_EQ(fake.server.requestsTo(u"/session/ses_1"_s).first().target, "/session/ses_1?directory=/p");
}

TEST_F(McpRegistryTest, RemovedServersStayHiddenUntilOpenCodeRestarts)
{
    writeConfig(R"({"mcp": {"gone": {"url": "https://g"}, "kept": {"url": "https://k"}}})");
    reportServers(R"({"gone": {"status": "connected"}, "kept": {"status": "connected"}})");
    // Set directly in place of a real removal. "gone" is still in the file and still reported, so
    // the set alone hides it, and clearing it brings the row back with nothing else changed.
    registry->removedPendingRestart = {u"gone"_s};
    EXPECT_EQ(names(list(u"/p"_s)), QStringList{u"kept"_s});
    registry->removedPendingRestart.clear();
    EXPECT_EQ(names(list(u"/p"_s)), (QStringList{u"gone"_s, u"kept"_s}));
}

TEST_F(McpRegistryTest, AnUnreadableFileListsAsAnEmptyOne)
{
    // Text that is not JSON does not make list() fail. What OpenCode reports still gets its rows,
    // marked as not configured in the file.
    writeConfig("{ not json");
    reportServers(R"({"web": {"status": "connected"}})");
    const QList<McpServer> rows = list(u"/p"_s);
    ASSERT_EQ(names(rows), QStringList{u"web"_s});
    EXPECT_EQ(rows[0].configured, false);
}

TEST_F(McpRegistryTest, ListFailsWhenOpenCodeCannotBeAsked)
{
    const struct {
        const char *name;
        const char *failingPath;
        std::optional<QString> session;
    } cases[] = {
        {"the server list", "/mcp", std::nullopt},
        {"the session's switches", "/session/ses_1", u"ses_1"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so the route made to fail in one does not also fail in the
        // other.
        FakeOpenCode local;
        local.server.route("GET", QString::fromUtf8(c.failingPath),
                           FakeReply::json(object(R"({"data": {"message": "boom"}})"), 500));
        auto rows = await(registry->list(u"/p"_s, c.session, local.adapter));
        // An ASSERT, because error() is read next and only a failed result has one.
        ASSERT_FALSE(rows.ok());
        EXPECT_TRUE(rows.error().description().contains(u"boom"_s)) << rows.error().description().toStdString();
    }
}

TEST_F(McpRegistryTest, DefaultsStoreOnlyOffAndNeverTheBuiltin)
{
    QSignalSpy changed(registry.get(), &McpRegistry::defaultsChanged);
    const struct {
        const char *name;
        QMap<QString, bool> changes;
        QMap<QString, bool> defaults;
        // A running total over the steps, not a count for each: the third step leaves it at 2,
        // because ignoring the built-in server changes nothing and sends no signal.
        int signals;
    } steps[] = {
        {"false is stored", {{u"web"_s, false}, {u"fs"_s, true}}, {{u"web"_s, false}}, 1},
        {"true forgets it", {{u"web"_s, true}}, {}, 2},
        {"the builtin is ignored", {{u"kestrel"_s, false}}, {}, 2},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        // Removes the stored copy so that finding the key again below proves this call wrote it.
        // The registry goes on from its own memory: the second step still sees "web" change from
        // off to on and signals it.
        settings.remove(QString(McpRegistry::defaultsKey));
        registry->setDefaults(s.changes);
        EXPECT_EQ(registry->defaults(), s.defaults);
        EXPECT_EQ(changed.count(), s.signals);
        // Written every time, also when nothing changed.
        EXPECT_TRUE(settings.map(QString(McpRegistry::defaultsKey)).has_value());
    }

    registry->setDefaults({{u"a b"_s, false}});
    // A new registry has nothing in memory, so this shows that the value was saved and read back,
    // including a name with a space.
    EXPECT_EQ(makeRegistry()->defaults(), (QMap<QString, bool>{{u"a b"_s, false}}));
    // One value that is not a boolean voids the stored map.
    settings.setMap(QString(McpRegistry::defaultsKey), QVariantMap{{u"a"_s, false}, {u"b"_s, u"off"_s}});
    // The valid "a" is dropped together with the bad "b", so both servers are back to being on by
    // default.
    EXPECT_TRUE(makeRegistry()->defaults().isEmpty());
    // A value of another kind under the same key, here a string, also reads as no defaults.
    settings.setString(QString(McpRegistry::defaultsKey), u"a=false"_s);
    EXPECT_TRUE(makeRegistry()->defaults().isEmpty());
}

TEST_F(McpRegistryTest, ApplyingDefaultsWritesRulesOnlyWhenSomethingIsOffOrDenied)
{
    const struct {
        const char *name;
        const char *config;
        QMap<QString, bool> defaults;
        QString directory;
        const char *rules; // nullptr: the session is not touched
    } cases[] = {
        {"all on, none denied", "{}", {}, u"/p"_s, nullptr},
        {"a server off by default", "{}", {{u"web.search"_s, false}}, u"/p"_s,
         R"([{"permission": "web_search_*", "pattern": "*", "action": "deny"}])"},
        {"on but denied globally", R"({"permission": {"fs_*": "deny"}})", {}, u"/p"_s,
         R"([{"permission": "fs_*", "pattern": "*", "action": "allow"}])"},
    };
    reportServers(R"({"fs": {"status": "connected"}, "web.search": {"status": "connected"}})");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(c.config);
        // Sets "web.search" back to on for the cases that do not mention it. The registry is
        // shared by the loop, so the off from the second case would otherwise carry into the third
        // and add a deny rule.
        registry->setDefaults({{u"web.search"_s, c.defaults.value(u"web.search"_s, true)}});
        FakeSessionRules session(fake.server, u"ses_1"_s);
        // Forgets the previous case's requests, so that first() and size() below speak of this
        // case only.
        fake.server.clearRequests();
        applyDefaults(c.directory);
        EXPECT_EQ(fake.server.requests().first().target, "/mcp?directory=" + c.directory.toUtf8());
        if (!c.rules) {
            // The one request is the server list. With nothing off and nothing denied, the session
            // is neither read nor written.
            EXPECT_EQ(fake.server.requests().size(), 1);
        } else {
            EXPECT_EQ(session.writes(), 1);
            // Rules are written only for servers that need one. "web.search" is off and gets a
            // deny under "web_search_*"; "fs" is on but denied globally, so it needs an allow to
            // lift that.
            EXPECT_EQ(session.rules(), json(c.rules).toArray());
        }
    }
}

TEST_F(McpRegistryTest, ApplyingDefaultsSwitchesTheBuiltinByFolder)
{
    // The global deny keeps the built-in tools off wherever a session does not say otherwise, so
    // the Chats folder needs an allow of its own. Elsewhere a deny is still written to the
    // session.
    writeConfig(R"({"permission": {"kestrel_*": "deny"}})");
    reportServers(R"({"kestrel": {"status": "connected"}})");
    const struct {
        const char *name;
        QString directory;
        const char *action;
    } cases[] = {
        {"allowed in the Chats folder", Project::chatsFolder(), "allow"},
        {"denied elsewhere", u"/p"_s, "deny"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionRules session(fake.server, u"ses_1"_s);
        applyDefaults(c.directory);
        QJsonArray expected{QJsonObject{
            {u"permission"_s, u"kestrel_*"_s}, {u"pattern"_s, u"*"_s}, {u"action"_s, QString::fromUtf8(c.action)}}};
        // Where its tools are on, adding and removing servers still ask the user.
        if (c.directory == Project::chatsFolder()) {
            // These two follow the allow for "kestrel_*". The arrays are compared in order, so the
            // specific rules must stay behind the general one.
            for (const char *tool : {"kestrel_mcp_add", "kestrel_mcp_remove"})
                expected.append(QJsonObject{
                    {u"permission"_s, QString::fromUtf8(tool)}, {u"pattern"_s, u"*"_s}, {u"action"_s, u"ask"_s}});
        }
        EXPECT_EQ(session.rules(), expected);
    }
}

TEST_F(McpRegistryTest, ApplyingDefaultsLogsWhatFails)
{
    // With a server off there is a rule to write, so the second case gets as far as the PATCH. If
    // everything were on, applyDefaults would stop after the server list.
    registry->setDefaults({{u"web"_s, false}});
    const struct {
        const char *name;
        const char *failingMethod;
        const char *failingPath;
    } cases[] = {
        {"the server list", "GET", "/mcp"},
        {"the session's rules", "PATCH", "/session/ses_1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenCode local;
        local.server.route("GET", u"/mcp"_s, FakeReply::json(object(R"({"web": {"status": "connected"}})")));
        // In the first case this sets GET /mcp a second time, and the failing answer has to
        // replace the good one above.
        local.server.route(c.failingMethod, QString::fromUtf8(c.failingPath),
                           FakeReply::json(object(R"({"data": {"message": "boom"}})"), 500));
        LogCapture log;
        // applyDefaults hands no error back to its caller, so the log is the only place where a
        // failure shows.
        QCoro::waitFor(registry->applyDefaults(u"ses_1"_s, u"/p"_s, local.adapter));
        QList<LogCapture::Line> lines = log.lines();
        // Keeps only the registry's own category, so that lines from other parts do not upset the
        // count of one.
        lines.removeIf([](const LogCapture::Line &line) { return line.category != u"kestrel.mcp"; });
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].type, QtCriticalMsg);
        EXPECT_TRUE(lines[0].message.startsWith(u"defaults not applied to ses_1: "_s))
            << lines[0].message.toStdString();
        EXPECT_TRUE(lines[0].message.contains(u"boom"_s));
    }
}

TEST(McpRegistry, StatusTexts)
{
    const struct {
        const char *status;
        // The error is added only to "failed", after a colon, and only when there is one. For
        // "connected" and "disabled" it is dropped even when given.
        std::optional<QString> error;
        QString text;
    } cases[] = {
        {"connected", u"ignored"_s, u"connected"_s},
        {"failed", std::nullopt, u"failed to connect"_s},
        {"failed", u"spawn ENOENT"_s, u"failed to connect: spawn ENOENT"_s},
        {"needs_auth", std::nullopt, u"needs authentication (run `opencode mcp auth <name>` on the Mac)"_s},
        {"needs_client_registration", std::nullopt, u"needs a pre-registered OAuth client id"_s},
        {"disabled", u"x"_s, u"disabled"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(McpRegistry::statusText(QString::fromUtf8(c.status), c.error), c.text);
    }
}

TEST(McpRegistry, ToolServerURLTakesItsPortFromTheSettings)
{
    QTemporaryDir dir;
    // The settings, keychain and sources are declared before the registry and are therefore
    // destroyed after it.
    Settings settings(dir.filePath(u"s.ini"_s));
    MemoryKeychain keychain;
    ModelSourceStore sources;
    McpRegistry registry(dir.filePath(u"opencode.json"_s), settings, keychain, sources);
    EXPECT_EQ(registry.toolServerURL(), u"http://127.0.0.1:8767/mcp"_s);
    // The same registry object gives the new URL, so the port is read at each call and not kept
    // from construction.
    settings.setInteger(QString(McpRegistry::toolServerPortKey), 18767);
    EXPECT_EQ(registry.toolServerURL(), u"http://127.0.0.1:18767/mcp"_s);
    // Above 65535, the highest port there is. The result is the default 8767 again, not the number
    // cut to 16 bits, which would be 70000 - 65536 = 4464.
    settings.setInteger(QString(McpRegistry::toolServerPortKey), 70000);
    EXPECT_EQ(registry.toolServerURL(), u"http://127.0.0.1:8767/mcp"_s);
}

} // namespace
} // namespace kestrel::test
