/*
 * Checks the MCP management tools, first as plain JSON-RPC messages and then behind a real tool
 * server on a loopback port. The early tests hand messages straight to `tools`, which acts on the
 * fixture's registry, and compare the answers with the config file, the stored defaults and the
 * requests a fake OpenCode received. The later tests store a port in the settings, then build a
 * ToolServer over the same registry and start it. That order matters, because the port has to be
 * in the settings before start() tries to bind it. Where a retry or a log window matters, manual
 * timers let the test decide when time passes.
 */
#include "host/mcp/toolserver.h"
#include "registryfixture.h"

#include "kit/mcp/mcptoolserver.h"
#include "kit/model/project.h"
#include "kit/wire/refusallog.h"
#include "support/freeport.h"
#include "support/logcapture.h"
#include "support/manualtimers.h"
#include "support/settle.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

class ManagementToolsTest : public RegistryFixture {
protected:
    // The base fixture is constructed before this member, so `registry` already exists when the
    // initializer runs. The handle is separate from the registry, which lets a test destroy the
    // registry and still call the tools.
    std::shared_ptr<McpToolServer> tools = registry->makeToolServer();

    // The tool's result: its text, and whether it is an error.
    std::pair<QString, bool> call(const QString &tool, const char *arguments)
    {
        // The arguments come in as JSON text, so a case can send values of the wrong type as an
        // agent might. A fixed id is enough because each call is awaited before the next one is
        // made.
        const QJsonObject message{{u"jsonrpc"_s, u"2.0"_s},
                                  {u"id"_s, 1},
                                  {u"method"_s, u"tools/call"_s},
                                  {u"params"_s, QJsonObject{{u"name"_s, tool}, {u"arguments"_s, object(arguments)}}}};
        const auto answer = await(tools->dispatch(message));
        // When no answer comes, this becomes an empty object and call() returns an empty text with
        // isError false. A caller that checks only the flag would take that for success, so
        // compare the text as well.
        const QJsonObject result = answer.value_or(QJsonObject()).value(u"result"_s).toObject();
        // Indexing a missing key or element yields an undefined QJsonValue, which turns into an
        // empty string or false instead of crashing. Only the first content item is read.
        return {result[u"content"_s][0][u"text"_s].toString(), result[u"isError"_s].toBool()};
    }
};

// What the agent reads about the tools is part of how it uses them: every word is fixed.
TEST_F(ManagementToolsTest, TheToolListIsExact)
{
    // Sent without call(), because tools/list takes no tool name and the whole result is wanted,
    // not one text. It also goes out before initialize, so the tools must answer without a
    // handshake first.
    const auto answer = await(tools->dispatch(QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, 1}, {u"method"_s, u"tools/list"_s}}));
    ASSERT_TRUE(answer);
    // The comparison is between parsed values: spacing and the order of keys in an object do not
    // count, but the order of the four tools and of the names in each "required" array does.
    const QJsonValue expected = json(R"([
      {"name": "mcp_list",
       "description": "List the MCP servers configured in OpenCode on this Mac: name, type, command or URL, connection status, and whether new conversations start with the server's tools on.",
       "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false}},
      {"name": "mcp_add",
       "description": "Add an MCP server to OpenCode's global config on this Mac, or replace one with the same name, and connect it. A local server is a command OpenCode runs (stdio); a remote server is an HTTP URL (Streamable HTTP, with an SSE fallback).",
       "inputSchema": {"type": "object", "required": ["name", "type"], "additionalProperties": false, "properties": {
         "name": {"type": "string", "description": "Config key and tool prefix, e.g. \"github\". Letters, digits, dash, underscore."},
         "type": {"type": "string", "enum": ["local", "remote"]},
         "command": {"type": "array", "items": {"type": "string"}, "description": "local: the executable and its arguments, e.g. [\"npx\", \"-y\", \"@modelcontextprotocol/server-github\"]."},
         "cwd": {"type": "string", "description": "local: working directory, optional."},
         "environment": {"type": "object", "additionalProperties": {"type": "string"}, "description": "local: environment variables, optional."},
         "url": {"type": "string", "description": "remote: the server URL."},
         "headers": {"type": "object", "additionalProperties": {"type": "string"}, "description": "remote: extra request headers, e.g. an Authorization header."},
         "timeout": {"type": "integer", "description": "Seconds OpenCode waits to connect and per call, optional."},
         "enabled": {"type": "boolean", "description": "False parks the server in the config without connecting it. Default true."},
         "default_enabled": {"type": "boolean", "description": "Whether new conversations start with this server's tools on. Default true."}}}},
      {"name": "mcp_remove",
       "description": "Remove an MCP server from OpenCode's global config on this Mac and disconnect it.",
       "inputSchema": {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"], "additionalProperties": false}},
      {"name": "mcp_set_default",
       "description": "Set whether new conversations start with an MCP server's tools on (true) or off (false). Existing conversations keep their own switches.",
       "inputSchema": {"type": "object", "properties": {"name": {"type": "string"}, "enabled": {"type": "boolean"}}, "required": ["name", "enabled"], "additionalProperties": false}}
    ])");
    EXPECT_EQ(answer->value(u"result"_s)[u"tools"_s], expected);

    const auto init = await(tools->dispatch(QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, 1}, {u"method"_s, u"initialize"_s}}));
    const QJsonObject result = init->value(u"result"_s).toObject();
    EXPECT_EQ(result[u"serverInfo"_s][u"name"_s], u"Kestrel"_s);
    EXPECT_EQ(result[u"instructions"_s],
              u"These tools manage the MCP servers configured in OpenCode on this Mac, through the Kestrel companion. "
              u"Call mcp_list before changing anything. mcp_add writes a server into the global opencode.json and "
              u"connects it; mcp_remove deletes one; mcp_set_default decides whether new conversations start with a "
              u"server's tools on. A conversation's own tool switches in the app still override the defaults."_s);
}

TEST_F(ManagementToolsTest, ListShowsEachServerForTheAgent)
{
    // Each server takes a different path: "web" is in the file and reported, "fs" and "bare" are
    // only in the file and so get the status "unknown", and "kestrel" is only reported. The empty
    // URL of "bare" must leave the url key out of its row.
    writeConfig(R"({"mcp": {"web": {"type": "remote", "url": "https://w/mcp"}, "fs": {"type": "local", "command": ["run", "fs"]},
                   "bare": {"type": "remote", "url": ""}}})");
    fake.server.route("GET", u"/mcp"_s,
                      FakeReply::json(object(R"({"web": {"status": "failed", "error": "401"}, "kestrel": {"status": "connected"}})")));
    // Only "fs" is switched off, so it alone shows default_enabled false. A server without a
    // stored value counts as on.
    registry->setDefaults({{u"fs"_s, false}});
    const auto [text, isError] = call(u"mcp_list"_s, "{}");
    ASSERT_FALSE(isError) << text.toStdString();
    // The rows are an array, so their order is checked too: file servers by name, then the
    // built-in one last, although "kestrel" sorts before "web". The command words ["run", "fs"]
    // are joined with a space.
    EXPECT_EQ(QJsonDocument::fromJson(text.toUtf8()).object(), object(QString(uR"({"config": "%1", "servers": [
        {"name": "bare", "status": "unknown", "default_enabled": true, "configured_globally": true, "type": "remote"},
        {"name": "fs", "status": "unknown", "default_enabled": false, "configured_globally": true, "type": "local", "command": "run fs"},
        {"name": "web", "status": "failed", "default_enabled": true, "configured_globally": true, "type": "remote",
         "url": "https://w/mcp", "error": "401"},
        {"name": "kestrel", "status": "connected", "default_enabled": true, "configured_globally": false,
         "note": "Kestrel's own management tools; not editable."}]})"_s).arg(configPath).toUtf8().constData()));
    // The tool call names no folder, so the list is asked for the Chats folder.
    EXPECT_EQ(fake.server.requests().first().target, "/mcp?directory=" + Project::chatsFolder().toUtf8());
    // Checked on the raw text, since the parsed comparison above cannot tell an escaped slash from
    // a plain one. The same goes for the line breaks checked next.
    EXPECT_FALSE(text.contains(u"\\/"_s));
    EXPECT_TRUE(text.contains(u'\n')) << "indented for the agent to read";
}

TEST_F(ManagementToolsTest, ArgumentsOfTheWrongTypeCountAsAbsent)
{
    // The file holds no servers, so the cases that name "x" meet an unknown server.
    writeConfig("{}");
    const QString notRunning = u"OpenCode is not running on this Mac."_s;
    const struct {
        const char *name;
        QString tool;
        // One bad element voids the whole value: ["a", 1] counts as no command at all, not as
        // ["a"]. In the same way the name 3 counts as missing and is not turned into "3".
        const char *arguments;
        // Two cases send the same mcp_set_default arguments and differ only in this flag. With
        // OpenCode up the answer is that "x" is not in the file; with it down, that OpenCode is
        // not running, so that check comes before the name is looked up.
        bool running;
        QString text;
        bool isError;
    } cases[] = {
        {"add without a type", u"mcp_add"_s, R"({"name": "x"})", true, u"name and type are required."_s, true},
        {"a number among the command words", u"mcp_add"_s, R"({"name": "x", "type": "local", "command": ["a", 1]})", true,
         u"A local server needs a command to run."_s, true},
        {"remove without a name", u"mcp_remove"_s, R"({"name": 3})", true, u"name is required."_s, true},
        {"remove of a name not in the file", u"mcp_remove"_s, R"({"name": "x"})", true,
         u"No MCP server named \"x\" is in opencode.json."_s, true},
        {"default with enabled as a string", u"mcp_set_default"_s, R"({"name": "x", "enabled": "true"})", true,
         u"name and enabled are required."_s, true},
        {"default of the builtin", u"mcp_set_default"_s, R"({"name": "kestrel", "enabled": false})", true,
         u"Kestrel's own tool server is managed by the app and can't be edited or removed."_s, true},
        {"default of an unknown name", u"mcp_set_default"_s, R"({"name": "x", "enabled": false})", true,
         u"No MCP server named \"x\" is in opencode.json."_s, true},
        {"default while OpenCode is down", u"mcp_set_default"_s, R"({"name": "x", "enabled": false})", false, notRunning, true},
        {"list while OpenCode is down", u"mcp_list"_s, "{}", false, notRunning, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the call, because the answer depends on it and the value from the previous
        // case would otherwise carry over.
        running = c.running;
        EXPECT_EQ(call(c.tool, c.arguments), std::make_pair(c.text, c.isError));
    }
}

TEST_F(ManagementToolsTest, AddAndDefaultsGoThroughTheRegistry)
{
    writeConfig("{}");
    // Adding has to work while OpenCode is down: the entry goes into the file, the call succeeds,
    // and the text says when other projects will see it.
    running = false;
    // Good and bad arguments are mixed on purpose. "enabled" as a string and "cwd" as a number are
    // dropped without an error, and the valid ones still count.
    const auto [added, failed] = call(u"mcp_add"_s, R"({"name": "web", "type": "remote", "url": "https://w",
        "headers": {"A": "b"}, "timeout": 30.9, "enabled": "no", "default_enabled": false, "cwd": 4})");
    EXPECT_FALSE(failed);
    EXPECT_EQ(added, u"Added \"web\" in opencode.json. Other projects pick it up when OpenCode restarts."_s);
    QFile file(configPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The timeout is given in seconds and stored in milliseconds, with the fraction cut off first:
    // 30.9 becomes 30, then 30000. Multiplying first would give 30900 and rounding would give
    // 31000. The dropped "enabled" and "cwd" leave no keys behind.
    EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object()[u"mcp"_s][u"web"_s].toObject(),
              object(R"({"type": "remote", "url": "https://w", "headers": {"A": "b"}, "timeout": 30000})"));
    // default_enabled is Kestrel's own setting: it lands in the registry's defaults and not in the
    // entry written to opencode.json.
    EXPECT_EQ(registry->defaults(), (QMap<QString, bool>{{u"web"_s, false}}));

    // Known to the file though OpenCode does not report it.
    running = true;
    EXPECT_EQ(call(u"mcp_set_default"_s, R"({"name": "web", "enabled": true})"),
              std::make_pair(u"New conversations now start with \"web\" on. Existing conversations keep their own switches."_s, false));
    // Only "off" is stored, so switching "web" on removes its entry instead of saving true.
    EXPECT_TRUE(registry->defaults().isEmpty());
    // The opposite case: "project" is not in the file, and being reported by OpenCode is enough
    // for its default to be set.
    fake.server.route("GET", u"/mcp"_s, FakeReply::json(object(R"({"project": {"status": "connected"}})")));
    EXPECT_EQ(call(u"mcp_set_default"_s, R"({"name": "project", "enabled": false})").first,
              u"New conversations now start with \"project\" off. Existing conversations keep their own switches."_s);

    // `tools` outlives the registry here. A later call must notice that the registry is gone and
    // answer with an error text.
    registry.reset();
    EXPECT_EQ(call(u"mcp_list"_s, "{}"), std::make_pair(u"The companion is shutting down."_s, true));
}

// Another program on the tool server's port may be sent the token by OpenCode: the token is
// replaced at once, and the entry carries the new one only once the port is ours.
TEST_F(ManagementToolsTest, ATakenPortRenewsTheTokenAndRegistersOnceBound)
{
    // Port 0 lets the system pick a free port, which the squatter then holds, so the tool server
    // is certain to find it taken.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    const quint16 port = squatter.serverPort();
    settings.setInteger(QString(McpRegistry::toolServerPortKey), port);
    // Writes an entry with the first token before the server starts. The test needs it in the file
    // to show that a failed bind renews the token in the registry but leaves the file alone.
    registry->registerToolServer();
    const QByteArray first = registry->token();

    ManualTimers timers;
    ToolServer server(*registry, &timers);
    server.start();
    EXPECT_EQ(server.listener(), nullptr);
    // The registry's token has changed while the file still carries the first one. They stay apart
    // until the port is bound, so the new token is not led to whoever holds the port.
    const QByteArray second = registry->token();
    EXPECT_NE(second, first);
    QFile file(configPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(first)) << "not written while the port is someone else's";
    // Closed so that it can be opened again further down, which reads the file as it is then.
    file.close();

    // The squatter still listens, so this retry fails as well. The token must stay as it is, since
    // renewing belongs to the first failure only.
    timers.advance(ToolServer::retryDelay);
    EXPECT_EQ(server.listener(), nullptr);
    EXPECT_EQ(registry->token(), second) << "renewed once, not at every try";

    squatter.close();
    // The next retry finds the port free. Binding, and then writing the entry with the second
    // token, both follow from this one step.
    timers.advance(ToolServer::retryDelay);
    ASSERT_NE(server.listener(), nullptr);
    EXPECT_EQ(server.listener()->serverPort(), port);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(QByteArray("Bearer " + second)));
    // Starting a server that already listens must not schedule another retry, hence no pending
    // timers.
    server.start();
    EXPECT_EQ(timers.pendingCount(), 0);

    // The running OpenCode gave up on the entry while the port was taken: it is connected
    // afresh, with the new token, where the tools are on.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !fake.server.requestsTo(u"/mcp"_s).isEmpty(); }));
    const QList<FakeRequest> connects = fake.server.requestsTo(u"/mcp"_s);
    // Exactly one by now: neither the registerToolServer() call at the top, nor the failed tries,
    // nor the second start() may have sent another.
    ASSERT_EQ(connects.size(), 1);
    EXPECT_EQ(connects.first().method, "POST");
    const QJsonObject body = QJsonDocument::fromJson(connects.first().body).object();
    EXPECT_EQ(body.value(u"name"_s), u"kestrel"_s);
    EXPECT_EQ(body[u"config"_s][u"headers"_s][u"Authorization"_s], QString::fromLatin1("Bearer " + second));
    EXPECT_EQ(connects.first().queryValue(u"directory"), Project::chatsFolder());
}

// A taken port is said once while it lasts, naming the port and who holds it, and what holds
// it is there for the windows until the port is ours.
TEST_F(ManagementToolsTest, ATakenPortIsSaidOnceWithItsHolder)
{
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    const quint16 port = squatter.serverPort();
    settings.setInteger(QString(McpRegistry::toolServerPortKey), port);

    // Set up before start(), because the line about the taken port may be logged during that call.
    LogCapture log;
    ManualTimers timers;
    ToolServer server(*registry, &timers);
    int changes = 0;
    QObject::connect(&server, &ToolServer::takenChanged, &server, [&] { ++changes; });
    server.start();
    // The port is known as soon as start() returns, but its holder is looked up afterwards. That
    // is why the holder is waited for below while the port is checked at once.
    ASSERT_TRUE(server.taken().has_value());
    EXPECT_EQ(server.taken()->port, port);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !server.taken()->holder.isEmpty(); }));
    // The squatter lives in this test process, so the holder found must end with our own process
    // id.
    const QString holder = u"(process "_s + QString::number(QCoreApplication::applicationPid()) + u')';
    EXPECT_TRUE(server.taken()->holder.endsWith(holder)) << server.taken()->holder.toStdString();
    // Two more failed tries, which must add neither a log line nor a takenChanged signal.
    timers.advance(ToolServer::retryDelay);
    timers.advance(ToolServer::retryDelay);
    settle();

    const QStringList lines = log.messages(u"kestrel.tools"_s);
    const QStringList said = lines.filter(u"tool server"_s);
    ASSERT_EQ(said.size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(said.first().contains(u"port "_s + QString::number(port) + u" is in use by "_s + server.taken()->holder))
        << said.first().toStdString();
    // The port is read from the settings, so the line also names that file for whoever has to
    // choose another port.
    EXPECT_TRUE(said.first().contains(settings.filePath())) << said.first().toStdString();

    squatter.close();
    timers.advance(ToolServer::retryDelay);
    ASSERT_NE(server.listener(), nullptr);
    EXPECT_FALSE(server.taken().has_value());
    // One signal when start() finds the port taken, one when the holder is known and one when the
    // port is bound. The failed retries in between count for nothing.
    EXPECT_EQ(changes, 3) << "taken, its holder found, free again";
}

// opencode.json broken by hand when the tool server starts: nothing is written over it, and
// once it is mended the entry is written and connected, with no restart.
TEST_F(ManagementToolsTest, AConfigurationMendedByHandGetsTheEntryWithoutARestart)
{
    // The port is free, so the server binds at once and the broken file is the only obstacle to
    // writing the entry.
    settings.setInteger(QString(McpRegistry::toolServerPortKey), freeLoopbackPort());
    QDir().mkpath(QFileInfo(configPath).absolutePath());
    // The doubled comma makes this invalid JSON. The exact bytes are kept to prove later that the
    // file was left untouched.
    const QByteArray broken = "{\n  \"share\": \"manual\",,\n}\n";
    QFile file(configPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(broken);
    file.close();

    ToolServer server(*registry);
    server.start();
    // A file that cannot be read does not stop the server from listening. Only the entry has to
    // wait.
    ASSERT_NE(server.listener(), nullptr);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), broken) << "written over a file it could not read";
    file.close();

    // Mended as an editor saves: a new file renamed over the old one.
    QFile mended(configPath + u".new"_s);
    ASSERT_TRUE(mended.open(QIODevice::WriteOnly));
    mended.write("{\n  \"share\": \"manual\"\n}\n");
    mended.close();
    // The system's rename() replaces an existing target in one step, whereas QFile::rename refuses
    // when the target exists. The path now leads to a different file, so noticing the change must
    // not depend on the old one being edited in place.
    ASSERT_EQ(::rename(QFile::encodeName(mended.fileName()).constData(), QFile::encodeName(configPath).constData()), 0);
    const QByteArray bearer = "Bearer " + registry->token();
    // Nothing tells the test when the entry is written, so it polls. A new QFile each time opens
    // whatever file the path leads to at that moment.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] {
        QFile now(configPath);
        return now.open(QIODevice::ReadOnly) && now.readAll().contains(bearer);
    })) << "the entry was not written once the file read again";
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !fake.server.requestsTo(u"/mcp"_s).isEmpty(); }));
    EXPECT_EQ(fake.server.requestsTo(u"/mcp"_s).first().queryValue(u"directory"), Project::chatsFolder());
}

// The entry leads OpenCode, and the token, to the port: it is written only once the port is
// ours, and after the line that says the tools are served.
TEST_F(ManagementToolsTest, TheEntryIsWrittenOnlyOnceThePortIsBound)
{
    const struct {
        const char *name;
        bool taken;
    } cases[] = {{"a free port", false}, {"a port another program holds", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the entry left by the previous case. Otherwise the taken-port case would find
        // "kestrel" in the file before anything was written.
        QFile::remove(configPath);
        QTcpServer squatter;
        quint16 port = 0;
        if (c.taken) {
            ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
            port = squatter.serverPort();
        } else {
            port = freeLoopbackPort();
        }
        settings.setInteger(QString(McpRegistry::toolServerPortKey), port);

        // One capture per case, so the lines of the first case cannot satisfy the checks of the
        // second.
        LogCapture log;
        ManualTimers timers;
        ToolServer server(*registry, &timers);
        server.start();
        EXPECT_EQ(server.listener() != nullptr, !c.taken);
        // Read straight after start(), to catch an entry written before the port was ours. In the
        // free case the same file is read again below.
        const QByteArray written = fileBytes();
        if (c.taken) {
            EXPECT_FALSE(written.contains("kestrel")) << written.toStdString();
            EXPECT_TRUE(log.messages(u"kestrel.mcp"_s).filter(u"registered the tool server"_s).isEmpty());
            squatter.close();
            timers.advance(ToolServer::retryDelay);
            ASSERT_NE(server.listener(), nullptr);
        }
        const QByteArray entry = fileBytes();
        EXPECT_TRUE(entry.contains(QByteArray("Bearer " + registry->token()))) << entry.toStdString();
        // The colon and slash pin down the whole number: port 5000 must not be found inside 15000
        // or 50001.
        EXPECT_TRUE(entry.contains(QByteArray(":" + QByteArray::number(port) + "/"))) << entry.toStdString();

        // The log says the tools are served before it says where they were registered.
        QStringList lines;
        for (const LogCapture::Line &line : log.lines())
            lines.append(line.message);
        // Gives the index of the first line containing the text, or -1. The cast keeps both return
        // types the same, as a lambda with a deduced type requires.
        const auto at = [&](const QString &text) {
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (lines[i].contains(text))
                    return i;
            }
            return qsizetype(-1);
        };
        const qsizetype serving = at(u"serving management tools on "_s + QString::number(port));
        const qsizetype registered = at(u"registered the tool server"_s);
        // Needed beside the next check: if the serving line were missing, its index would be -1
        // and any registered line would seem to come after it.
        EXPECT_GE(serving, 0);
        EXPECT_GT(registered, serving) << lines.join(u'\n').toStdString();
    }
}

// Anyone on this machine can send the tool server requests with a wrong token: each is
// counted, but the log holds the first and then one line per window with the count.
TEST_F(ManagementToolsTest, RefusedToolRequestsAreLoggedInCounts)
{
    settings.setInteger(QString(McpRegistry::toolServerPortKey), freeLoopbackPort());
    ManualTimers timers;
    ToolServer server(*registry, &timers);
    server.start();
    ASSERT_NE(server.listener(), nullptr);
    // Written by hand as raw HTTP so that the token is wrong and everything else is well formed.
    // Content-Length 2 matches the body "{}".
    const QByteArray request = "POST " + McpRegistry::toolServerPath.toString().toUtf8()
                               + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer wrong\r\n"
                                 "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    LogCapture log;
    for (int i = 0; i < 150; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.listener()->serverPort());
        // connectToHost() returns before the connection stands. QTcpSocket buffers what is written
        // meanwhile and sends it once connected.
        socket.write(request);
        QByteArray answer;
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] {
            // The answer may arrive in pieces, so it is collected across polls and its start is
            // checked on the whole. Waiting for each 401 makes sure the request was refused before
            // the next one is sent.
            answer += socket.readAll();
            return answer.startsWith("HTTP/1.1 401");
        }));
    }
    EXPECT_EQ(log.messages(u"kestrel.tools"_s).filter(u"bad or missing token"_s),
              QStringList({u"tool call refused: bad or missing token from 127.0.0.1"_s}));
    // Ends the window, which brings out the summary. Of 150 refusals the first was logged by
    // itself, so 150 - 1 = 149 remain, all from the one loopback address.
    timers.advance(Wire::RefusalLog::window);
    EXPECT_EQ(log.messages(u"kestrel.tools"_s).filter(u"bad or missing token"_s),
              QStringList({u"tool call refused: bad or missing token from 127.0.0.1"_s,
                           u"tool call refused: bad or missing token: 149 more in the last 10 s, from 1 addresses"_s}));
}

} // namespace
} // namespace kestrel::test
