#include "registryfixture.h"

#include "kit/model/project.h"

#include <QFileInfo>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// The registry's edits of a temporary opencode.json, with OpenCode played by a fake or absent.
class McpRegistryEditTest : public RegistryFixture {
protected:
    void SetUp() override { running = false; }

    Result<QString> save(McpServerConfig server, std::optional<bool> defaultEnabled = std::nullopt)
    {
        return await(registry->save(std::move(server), u"/p"_s, defaultEnabled));
    }
    Result<QString> remove(const QString &name) { return await(registry->remove(name, u"/p"_s)); }
};

McpServerConfig localServer(const QString &name)
{
    McpServerConfig c{name, u"local"_s};
    c.command = QStringList{u"npx"_s, u"server"_s};
    return c;
}

TEST_F(McpRegistryEditTest, RegisteringTheToolServerWritesItsEntryAndDenyOnce)
{
    const QString token = QString::fromLatin1(registry->token());
    const struct {
        const char *name;
        const char *before; // nullptr: no file
        QString after;
    } cases[] = {
        {"no file", nullptr,
         uR"({"mcp": {"kestrel": {"type": "remote", "url": "http://127.0.0.1:8767/mcp", "oauth": false,
             "headers": {"Authorization": "Bearer %1"}}}, "permission": {"kestrel_*": "deny"}})"_s.arg(token)},
        {"one rule for every tool, and the user's own keys in the entry", R"({"model": "m", "permission": "ask",
             "mcp": {"kestrel": {"url": "http://old", "timeout": 5, "enabled": false, "note": "mine"}}})",
         uR"({"model": "m", "mcp": {"kestrel": {"type": "remote", "url": "http://127.0.0.1:8767/mcp", "oauth": false,
             "headers": {"Authorization": "Bearer %1"}, "note": "mine"}}, "permission": {"*": "ask", "kestrel_*": "deny"}})"_s
             .arg(token)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(configPath);
        if (c.before)
            writeConfig(c.before);
        registry->registerToolServer();
        EXPECT_EQ(fileObject(), QJsonDocument::fromJson(c.after.toUtf8()).object());

        // A second run finds everything in place and leaves the file alone, bytes and time.
        const QByteArray bytes = fileBytes();
        const QDateTime modified = QFileInfo(configPath).lastModified();
        QFile::remove(configPath + u".bak-kestrel"_s);
        QFile::setPermissions(configPath, QFile::ReadOwner); // any write would now fail
        registry->registerToolServer();
        QFile::setPermissions(configPath, QFile::ReadOwner | QFile::WriteOwner);
        EXPECT_EQ(fileBytes(), bytes);
        EXPECT_EQ(QFileInfo(configPath).lastModified(), modified);
        EXPECT_FALSE(QFileInfo::exists(configPath + u".bak-kestrel"_s));
    }

    // A file that is not JSON is left for the user to fix.
    writeConfig("{ broken");
    registry->registerToolServer();
    EXPECT_EQ(fileBytes(), "{ broken");
}

TEST_F(McpRegistryEditTest, TheTokenIsKeptInTheKeychainAndTakesOverAPlainOne)
{
    const QByteArray first = registry->token();
    EXPECT_EQ(first.size(), 64);
    EXPECT_TRUE(QByteArray::fromHex(first).toHex() == first);
    EXPECT_EQ(makeRegistry()->token(), first) << "the same across launches";

    registry->renewToken();
    EXPECT_NE(registry->token(), first);
    EXPECT_EQ(makeRegistry()->token(), registry->token());

    // An earlier release's plain token is moved into the keychain and its plain copy goes.
    MemoryKeychain fresh;
    settings.setString(QString(McpRegistry::legacyTokenKey), u"legacy-token"_s);
    McpRegistry migrated(configPath, settings, fresh, sources);
    EXPECT_EQ(migrated.token(), "legacy-token");
    EXPECT_EQ(fresh.read(QString(McpRegistry::tokenService), QString(McpRegistry::tokenAccount)).value(),
              QByteArray("legacy-token"));
    EXPECT_FALSE(settings.contains(QString(McpRegistry::legacyTokenKey)));

    // A keychain item that cannot be read is never replaced.
    MemoryKeychain refusing;
    refusing.setFailure(QString(McpRegistry::tokenService), QString(McpRegistry::tokenAccount), KeychainError{5, u"EIO"_s});
    McpRegistry unreadable(configPath, settings, refusing, sources);
    EXPECT_EQ(unreadable.token().size(), 64);
    refusing.setFailure(QString(McpRegistry::tokenService), QString(McpRegistry::tokenAccount), std::nullopt);
    EXPECT_EQ(refusing.size(), 0);
}

TEST_F(McpRegistryEditTest, SaveRefusesWithoutTouchingTheFile)
{
    writeConfig(R"({"mcp": {}})");
    McpServerConfig spaced = localServer(u"my server"_s);
    const struct {
        const char *name;
        McpServerConfig server;
        QString text;
    } cases[] = {
        {"the builtin", localServer(u" kestrel "_s),
         u"Kestrel's own tool server is managed by the app and can't be edited or removed."_s},
        {"an invalid config", spaced, u"The name can't contain spaces."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = save(c.server);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message, c.text);
        EXPECT_EQ(fileBytes(), R"({"mcp": {}})");
        EXPECT_FALSE(sources.restartNeeded());
    }
    writeConfig("{ broken");
    const auto broken = save(localServer(u"fs"_s));
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().message.startsWith(u"opencode.json isn't plain JSON ("_s));
}

TEST_F(McpRegistryEditTest, SaveWritesTheEntryAndTellsWhatOpenCodeMadeOfIt)
{
    fake.server.route("POST", u"/mcp"_s, [](const FakeRequest &request) {
        const QString name = request.json()[u"name"_s].toString();
        return FakeReply::json(QJsonObject{{name, QJsonObject{{u"status"_s, u"needs_auth"_s}}}});
    });
    const QString restart = u" Other projects pick it up when OpenCode restarts."_s;

    // Not running: the file only; the name is trimmed everywhere.
    registry->removedPendingRestart = {u"fs"_s};
    auto added = save(localServer(u"  fs \n"_s), false);
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(*added, u"Added \"fs\" in opencode.json."_s + restart);
    EXPECT_EQ(fileObject()[u"mcp"_s][u"fs"_s].toObject(), object(R"({"type": "local", "command": ["npx", "server"]})"));
    EXPECT_TRUE(registry->removedPendingRestart.isEmpty());
    EXPECT_EQ(registry->defaults(), (QMap<QString, bool>{{u"fs"_s, false}}));
    EXPECT_TRUE(sources.restartNeeded());
    EXPECT_TRUE(fake.server.requests().isEmpty());

    // Running: an entry already there is disconnected first, then added again.
    running = true;
    auto updated = save(localServer(u"fs"_s));
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(*updated, u"Updated \"fs\" in opencode.json. OpenCode reports it needs authentication (run "
                        u"`opencode mcp auth <name>` on the Mac)."_s + restart);
    const QList<Sent> calls = sent(fake.server);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].method + ' ' + calls[0].target, "POST /mcp/fs/disconnect?directory=/p");
    EXPECT_EQ(calls[1].body, json(R"({"name": "fs", "config": {"type": "local", "command": ["npx", "server"]}})"));

    fake.server.route("POST", u"/mcp"_s, FakeReply::json(object(R"({"data": {"message": "spawn ENOENT"}})"), 500));
    auto failing = save(localServer(u"other"_s));
    ASSERT_TRUE(failing.ok());
    EXPECT_TRUE(failing->startsWith(u"Added \"other\" in opencode.json. OpenCode couldn't connect it yet: "_s));
    EXPECT_TRUE(failing->endsWith(restart));
}

TEST_F(McpRegistryEditTest, RemoveTakesTheEntryOutAndHidesItUntilTheRestart)
{
    writeConfig(R"({"mcp": {"fs": {"type": "local", "command": ["x"]}, "keep": {"url": "https://k"}}})");
    const struct {
        const char *name;
        QString server;
        QString failure;
    } refusals[] = {
        {"the builtin", u"kestrel"_s, u"Kestrel's own tool server is managed by the app and can't be edited or removed."_s},
        {"a name not in the file", u"x"_s, u"No MCP server named \"x\" is in opencode.json."_s},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.name);
        const auto removed = remove(c.server);
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error().message, c.failure);
    }

    registry->setDefaults({{u"fs"_s, false}});
    running = true;
    const auto removed = remove(u"fs"_s);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, u"Removed \"fs\" from opencode.json and disconnected it. It disappears from other projects "
                        u"when OpenCode restarts."_s);
    EXPECT_EQ(fileObject(), object(R"({"mcp": {"keep": {"url": "https://k"}}})"));
    EXPECT_EQ(registry->removedPendingRestart, QSet<QString>{u"fs"_s});
    EXPECT_TRUE(registry->defaults().isEmpty());
    EXPECT_TRUE(sources.restartNeeded());
    EXPECT_EQ(sent(fake.server).value(0).target, "/mcp/fs/disconnect?directory=/p");
}

} // namespace
} // namespace kestrel::test
