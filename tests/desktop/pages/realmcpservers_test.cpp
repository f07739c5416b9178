// The MCP servers page against this machine's server over loopback, in front of the pinned
// OpenCode release: a server added in the editor, listed with what OpenCode reports of it,
// switched off for new conversations, and removed.
#include "desktop/pages/mcpservereditormodel.h"
#include "desktop/pages/mcpserversmodel.h"
#include "desktop/state/mcpstore.h"
#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "kit/core/keychain.h"
#include "kit/model/project.h"
#include "support/freeport.h"
#include "support/realopencodeloopback.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// Puts a real registry behind the loopback server and a page model in front of it. The registry
// lives for the whole suite, while the store and the page are made anew for each test.
class RealMcpServersPage : public RealOpenCodeLoopback {
protected:
    static void TearDownTestSuite()
    {
        // The base suite is taken down while the registry still exists, because the environment
        // was given a pointer to it. Setting the pointer to null afterwards lets SetUp() build a
        // new registry if the suite runs again.
        RealOpenCodeLoopback::TearDownTestSuite();
        delete registry;
        registry = nullptr;
    }
    void SetUp() override
    {
        if (!registry) {
            registry = new McpRegistry(McpRegistry::globalConfigPath(), settings(), keychain, sources);
            // Looks up the adapter at each call instead of keeping one, so the registry gets no
            // adapter while there is no OpenCode process.
            registry->adapter = [] { return opencode ? std::optional(opencode->adapter()) : std::nullopt; };
        }
        // Both pointers are set before the base SetUp() runs, so they are in place for whatever it
        // starts.
        env->mcp = registry;
        env->modelSources = &sources;
        RealOpenCodeLoopback::SetUp();
        // Returning here leaves the store and the page null. It doesn't keep the test body from
        // running, so each test has to ask ready() again before using them.
        if (!ready())
            return;
        store = std::make_unique<McpRegistryStore>(thisMac());
        page = std::make_unique<McpServersModel>(*store);
    }

    static Settings &settings()
    {
        // Statics are destroyed in reverse order, so declaring the folder first keeps it on disk
        // until the settings object is gone.
        static QTemporaryDir dir;
        static Settings s(dir.filePath(u"settings.ini"_s));
        return s;
    }
    // Runs the event loop while it waits and returns false on timeout, so callers have to assert
    // the result.
    static bool eventually(const std::function<bool()> &done) { return QTest::qWaitFor(done, int(answerTimeout.count())); }
    // Returns a copy, which stays valid when a reload replaces the store's list.
    std::optional<McpServer> listed(const QString &name) const
    {
        for (const McpServer &server : store->servers()) {
            if (server.name == name)
                return server;
        }
        return std::nullopt;
    }

    static inline McpRegistry *registry = nullptr;
    static inline MemoryKeychain keychain;
    static inline ModelSourceStore sources;
    // Declared before the page, which is built on a reference to it, so the page is destroyed
    // first.
    std::unique_ptr<McpRegistryStore> store;
    std::unique_ptr<McpServersModel> page;
};

TEST_F(RealMcpServersPage, AddsAServerSwitchesItOffForNewConversationsAndRemovesIt)
{
    if (!ready())
        return;
    page->appeared();
    ASSERT_TRUE(eventually([&] { return store->loaded() && !store->loading(); })) << "no first list";
    ASSERT_FALSE(store->error().has_value()) << store->error()->toStdString();

    // Nothing listens at the address, so OpenCode reports the server as failed at once.
    const QString name = u"probe-remote"_s;
    page->addServer();
    McpServerEditorModel editor(*store, page->editor()->server);
    // Attached before save(), so the signal can't be missed however early it comes.
    QSignalSpy finished(&editor, &McpServerEditorModel::finished);
    McpServerEditorModel::Form form;
    form.name = name;
    form.type = u"remote"_s;
    form.url = u"http://127.0.0.1:%1/mcp"_s.arg(freeLoopbackPort());
    form.headersText = u"Authorization: Bearer not-a-real-token"_s;
    form.skipOAuth = true;
    form.timeoutText = u"5"_s;
    form.defaultEnabled = true;
    editor.setForm(form);
    editor.save();
    // Saving ends on success and on failure alike. Only the finished signal tells them apart, and
    // the editor's problem text is printed when it is missing.
    ASSERT_TRUE(eventually([&] { return !editor.saving(); }));
    ASSERT_EQ(finished.size(), 1) << editor.problem().value_or(QString()).toStdString();
    page->closeEditor();

    std::optional<McpServer> added = listed(name);
    ASSERT_TRUE(added.has_value());
    EXPECT_TRUE(added->configured.value_or(false));
    EXPECT_TRUE(added->status.has_value()) << "OpenCode reports the server it was handed";
    ASSERT_TRUE(added->config.has_value());
    EXPECT_EQ(added->config->timeout, 5) << "seconds on the wire, whatever the file holds";
    EXPECT_TRUE(page->showsRestartBanner());
    const QList<McpServersModel::Row> rows = page->rows();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto &r) { return r.name == name; });
    ASSERT_NE(row, rows.end());
    EXPECT_TRUE(row->hasActions);

    // Off in new conversations: a conversation not yet started reports it off.
    page->setDefault(name, false);
    ASSERT_TRUE(eventually([&] { return !store->loading(); }));
    ASSERT_TRUE(listed(name).has_value());
    EXPECT_FALSE(listed(name)->isDefaultEnabled());
    McpStore conversation(Project::chatsFolder(), std::nullopt, thisMac());
    conversation.load();
    ASSERT_TRUE(eventually([&] { return conversation.loaded() && !conversation.loading(); }));
    const auto switches = conversation.toolSwitches();
    ASSERT_TRUE(switches.has_value());
    // The fallback is true, so a server missing from the switches would fail here. Only an
    // explicit false passes.
    EXPECT_EQ(switches->value(name, true), false);

    page->askToRemove(name);
    page->confirmRemove();
    // Waits for the reload to end as well as for the name to go, so the error read afterwards
    // belongs to the finished removal.
    ASSERT_TRUE(eventually([&] { return !store->loading() && !listed(name); }))
        << store->error().value_or(QString()).toStdString();
    EXPECT_FALSE(store->error().has_value());
}

} // namespace
} // namespace kestrel::test
