/*
 * Checks the stores behind the model, agent and command pickers over scripted links. A test says
 * what a kind of request is answered with, builds a store with a link maker, waits for its load
 * and then reads its state. Model and agent stores also get a ChoiceKey, which names the settings
 * entry their selection is read from and saved to, so these tests look at the settings file's
 * values as well as at the store. The number of recorded requests shows what a store already holds
 * and does not ask for again.
 */
#include "desktop/state/agentstores.h"

#include "kit/core/settings.h"
#include "support/await.h"
#include "support/scriptedlinks.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// The provider is fixed, so a saved choice reads "prov/" and the id: model b is stored as
// "prov/b".
AgentModel model(const QString &id, const QString &name)
{
    return AgentModel{u"prov"_s, id, name, u"Provider"_s};
}

Wire::Event modelsEvent(QList<AgentModel> models, std::optional<QString> defaultID = {})
{
    Wire::Event event(Wire::EventKind::models);
    event.models = std::move(models);
    event.defaultModel = std::move(defaultID);
    return event;
}

class AgentStoresTest : public ::testing::Test {
protected:
    // An empty id stands for this Mac and uses the plain settings key. With "m1" the key gets
    // ".m1" at its end.
    ChoiceKey thisMac() { return ChoiceKey{&settings, {}}; }
    ChoiceKey pairedMac() { return ChoiceKey{&settings, u"m1"_s}; }

    // The folder comes first because the settings file lies in it. Members are destroyed in
    // reverse, so the folder goes after the settings.
    QTemporaryDir dir;
    Settings settings{dir.filePath(u"settings.ini"_s)};
    ScriptedLinks links;
    const LinkTarget local = LinkTarget::local(QByteArray(32, 'k'));
};

TEST_F(AgentStoresTest, ModelsReadTheSavedChoiceOnlyFromARealList)
{
    // Saved once for all cases below. The first two must leave it in place, or the "listed" case
    // would find nothing to select.
    settings.setString(ModelStore::settingsKey, u"prov/b"_s);
    const struct {
        const char *name;
        QList<Wire::Event> answer;
        std::optional<QString> selected;
        std::optional<QString> saved;
        std::optional<QString> error;
    } cases[] = {
        {"OpenCode restarting: empty list", {modelsEvent({})}, {}, u"prov/b"_s,
         u"No tool-capable models are configured in OpenCode."_s},
        {"a failure keeps its own text", {ScriptedLinks::event(u"failed"_s, u"Down"_s), modelsEvent({})}, {},
         u"prov/b"_s, u"Down"_s},
        {"listed", {modelsEvent({model(u"a"_s, u"A"_s), model(u"b"_s, u"B"_s)})}, u"B"_s, u"prov/b"_s, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        links.on(u"models"_s, c.answer);
        // A new store each round, so a selection or error cannot carry over; what the rounds share
        // is the settings value.
        ModelStore store(links.maker(local), thisMac());
        QCoro::waitFor(store.load());
        EXPECT_EQ(store.selected() ? std::optional(store.selected()->name) : std::nullopt, c.selected);
        EXPECT_EQ(settings.string(ModelStore::settingsKey), c.saved);
        EXPECT_EQ(store.error(), c.error);
        EXPECT_FALSE(store.loading());
    }

    // A list that no longer offers it drops it, as the user would expect of a removed model.
    links.on(u"models"_s, QList<Wire::Event>{modelsEvent({model(u"a"_s, u"A"_s)}, u"prov/a"_s)});
    // The list now holds only "prov/a", so the saved "prov/b" is dropped from the store and from
    // the settings, and the label falls back to the default's name, "A".
    ModelStore store(links.maker(local), thisMac());
    QCoro::waitFor(store.load());
    EXPECT_FALSE(store.selected().has_value());
    EXPECT_FALSE(settings.string(ModelStore::settingsKey).has_value());
    EXPECT_EQ(store.label(), u"A"_s) << "OpenCode's default by name";
}

TEST_F(AgentStoresTest, APairedMacsChoiceIsKeptApartFromThisMacs)
{
    settings.setString(ModelStore::settingsKey, u"prov/local"_s);
    settings.setString(AgentStore::settingsKey, u"plan"_s);
    links.on(u"models"_s, QList<Wire::Event>{modelsEvent({model(u"remote"_s, u"Remote"_s)})});
    Wire::Event agents(Wire::EventKind::agents);
    agents.agents = QList<AgentInfo>{AgentInfo{u"build"_s}, AgentInfo{u"review"_s}};
    links.on(u"agents"_s, QList<Wire::Event>{agents});

    // Both stores use the same local link, so the choices can be kept apart by the ChoiceKey
    // alone.
    ModelStore models(links.maker(local), pairedMac());
    AgentStore agentStore(links.maker(local), pairedMac());
    QCoro::waitFor(models.load());
    QCoro::waitFor(agentStore.refresh());
    // Selecting is what writes the setting. The plain keys checked next must still hold the values
    // put there at the start.
    models.setSelected(models.models()[0]);
    agentStore.setSelected(agentStore.agents()[1]);

    EXPECT_EQ(settings.string(ModelStore::settingsKey), u"prov/local"_s);
    EXPECT_EQ(settings.string(AgentStore::settingsKey), u"plan"_s);
    EXPECT_EQ(settings.string(u"kestrelapp.model.m1"_s), u"prov/remote"_s);
    EXPECT_EQ(settings.string(u"kestrelapp.agent.m1"_s), u"review"_s);
    EXPECT_EQ(agentStore.label(), u"Review"_s);
}

TEST_F(AgentStoresTest, AgentsAndCommandsLoadOnce)
{
    Wire::Event agents(Wire::EventKind::agents);
    agents.agents = QList<AgentInfo>{AgentInfo{u"plan"_s}};
    links.on(u"agents"_s, QList<Wire::Event>{agents});
    settings.setString(AgentStore::settingsKey, u"plan"_s);
    AgentStore agentStore(links.maker(local), thisMac());
    // The saved "plan" has no effect before the agents are listed: until then the label is the
    // built-in "Build".
    EXPECT_EQ(agentStore.label(), u"Build"_s);
    EXPECT_FALSE(agentStore.isPlan());
    QCoro::waitFor(agentStore.refresh());
    QCoro::waitFor(agentStore.refresh());
    EXPECT_TRUE(agentStore.isPlan());
    EXPECT_EQ(links.requests(u"agents"_s).size(), 1);

    CommandStore commands(links.maker(local));
    QCoro::waitFor(commands.refresh());
    // A failed load is not remembered as done, so the next refresh asks again. The failure and the
    // success make the 2 requests counted below, and the third refresh adds none.
    EXPECT_FALSE(commands.available()) << "no answer scripted: a failure";
    Wire::Event listed(Wire::EventKind::commands);
    listed.commands = QList<AgentCommand>{AgentCommand{u"init"_s}};
    links.on(u"commands"_s, QList<Wire::Event>{listed});
    QCoro::waitFor(commands.refresh());
    EXPECT_TRUE(commands.available());
    QCoro::waitFor(commands.refresh());
    EXPECT_EQ(links.requests(u"commands"_s).size(), 2);
}

TEST(CommandStoreMatching, NamesStartingWithTheTextComeFirstThenAnyMention)
{
    // The maker gives no link: the commands are set by hand and matching works on them without a
    // request.
    CommandStore store([]() -> std::unique_ptr<Link> { return nullptr; });
    store.setCommands({AgentCommand{u"review-all"_s}, AgentCommand{u"undo"_s, u"Take back the last turn"_s},
                       AgentCommand{u"prereview"_s}, AgentCommand{u"init"_s, u"Write a REVIEW guide"_s},
                       AgentCommand{u"Review"_s}});
    auto names = [&](const QString &typed) {
        QStringList out;
        for (const AgentCommand &c : store.matching(typed))
            out.append(c.name);
        return out;
    };
    // Case is ignored. "review-all" and "Review" start with the text and keep their list order;
    // then come "prereview", which has it inside its name, and "init", which has it in its
    // description.
    EXPECT_EQ(names(u"REV"_s), (QStringList{u"review-all"_s, u"Review"_s, u"prereview"_s, u"init"_s}));
    EXPECT_EQ(names({}).size(), 5);
    EXPECT_EQ(names(u"zzz"_s), QStringList{});
    EXPECT_EQ(names(u"last turn"_s), QStringList{u"undo"_s}) << "spaces are part of the text";
}

} // namespace
} // namespace kestrel::test
