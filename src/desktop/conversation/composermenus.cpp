/*
 * Turns the state of the model, agent and MCP stores into menu entries and capsule labels, and
 * turns the id of a chosen entry back into a call on its store. Nothing is kept here: entries and
 * labels are computed from the store passed in, and a choice changes that store, so the next
 * entries asked for show the result. The ids join the two halves: what an entries function writes
 * into a button has to be understood by the matching choose function.
 */
#include "desktop/conversation/composermenus.h"

#include "desktop/state/agentstores.h"
#include "desktop/state/mcpstore.h"

#include <algorithm>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

const QString checkmark = u"checkmark"_s;

// No selection stands for the build agent, so the tick and the symbol still have a name to compare
// with. chooseAgent keeps the same rule from the other side: it stores "build" as no selection.
QString currentAgent(const AgentStore &store)
{
    return store.selected() ? store.selected()->name : u"build"_s;
}

MenuEntry errorSection(const QString &error)
{
    MenuEntry section{MenuEntry::Kind::section, error, {}, {}, {}};
    section.children.append(MenuEntry::button(u"Try again"_s, ComposerMenus::retryID, u"arrow.clockwise"_s));
    return section;
}

} // namespace

namespace ComposerMenus {

QList<MenuEntry> modelEntries(const ModelStore &store)
{
    QList<MenuEntry> entries;
    if (store.error())
        entries.append(errorSection(*store.error()));
    entries.append(MenuEntry::button(u"Mac's default"_s, defaultModelID, store.selected() ? u"desktopcomputer"_s : checkmark));
    // Models are matched by id(). When the selected model is not in the list no entry has the
    // tick, because the default entry has it only while nothing is selected.
    const auto modelButton = [&](const AgentModel &model) {
        const bool chosen = store.selected() && store.selected()->id() == model.id();
        return MenuEntry::button(model.name, model.id(), chosen ? checkmark : QString());
    };
    // Twelve models still make a flat list; the thirteenth turns it into submenus.
    if (store.models().size() > flatModelLimit) {
        for (const ProviderGroup &group : sortedProviderGroups(modelsByProvider(store.models()))) {
            MenuEntry submenu{MenuEntry::Kind::submenu, group.provider, {}, group.provider, {}};
            for (const AgentModel &model : group.models)
                submenu.children.append(modelButton(model));
            entries.append(std::move(submenu));
        }
    } else {
        for (const AgentModel &model : store.models())
            entries.append(modelButton(model));
    }
    return entries;
}

MenuLabel modelLabel(const ModelStore &store)
{
    MenuLabel label;
    label.text = store.label();
    label.symbol = u"chevron.down"_s;
    // A reload while models are already listed shows no spinner, since the menu can be used
    // meanwhile.
    label.spinner = store.loading() && store.models().isEmpty();
    label.accessibilityLabel = u"Model: "_s + store.label() + u". Tap to change."_s;
    return label;
}

void chooseModel(ModelStore &store, const QString &id)
{
    // The fixed ids are tested before the models. An id that matches nothing, such as that of a
    // model gone since the menu was filled, leaves the selection as it is.
    if (id == retryID) {
        store.load();
        return;
    }
    if (id == defaultModelID) {
        store.setSelected(std::nullopt);
        return;
    }
    for (const AgentModel &model : store.models()) {
        if (model.id() == id) {
            store.setSelected(model);
            return;
        }
    }
}

QList<MenuEntry> agentEntries(const AgentStore &store)
{
    QList<MenuEntry> entries;
    const QString current = currentAgent(store);
    for (const AgentInfo &agent : store.agents())
        entries.append(MenuEntry::button(AgentStore::displayName(agent.name), agent.name, agent.name == current ? checkmark : QString()));
    return entries;
}

QString agentSymbol(const AgentStore &store)
{
    const QString current = currentAgent(store);
    if (current == u"plan")
        return u"eye"_s;
    if (current == u"build")
        return u"hammer"_s;
    return u"person.crop.circle"_s;
}

MenuLabel agentLabel(const AgentStore &store, bool compact)
{
    MenuLabel label;
    label.tone = store.isPlan() ? MenuLabel::Tone::accent : MenuLabel::Tone::neutral;
    // The compact label has no text, so its symbol has to tell the agent in every case; the full
    // one names the agent and adds a symbol for plan alone.
    if (compact) {
        label.symbol = agentSymbol(store);
    } else {
        label.symbol = store.isPlan() ? u"eye"_s : QString();
        label.text = store.label();
    }
    label.accessibilityLabel = u"Agent: "_s + store.label();
    return label;
}

void chooseAgent(AgentStore &store, const QString &name)
{
    if (name == u"build") {
        store.setSelected(std::nullopt);
        return;
    }
    for (const AgentInfo &agent : store.agents()) {
        if (agent.name == name) {
            store.setSelected(agent);
            return;
        }
    }
}

QList<MenuEntry> mcpEntries(const McpStore &store)
{
    QList<MenuEntry> entries;
    if (store.error())
        entries.append(errorSection(*store.error()));
    for (const McpServer &server : store.servers()) {
        QString title = server.builtin.value_or(false) ? u"Kestrel tools"_s : server.name;
        // A server whose status is not known gets no suffix; only a known status other than
        // connected counts as offline.
        if (server.status && *server.status != u"connected")
            title += u" (offline)"_s;
        // The prefix keeps server names apart from the fixed ids: a server named "allOn" gets
        // "server:allOn" and cannot set off All On.
        entries.append(MenuEntry::button(title, u"server:"_s + server.name, server.enabled ? checkmark : QString()));
    }
    if (store.servers().size() >= 2) {
        entries.append(MenuEntry::divider());
        entries.append(MenuEntry::button(u"All On"_s, allOnID));
        entries.append(MenuEntry::button(u"All Off"_s, allOffID));
    }
    return entries;
}

MenuLabel mcpLabel(const McpStore &store, bool compact)
{
    const int total = int(store.servers().size());
    const bool allOn = store.enabledCount() == total;
    MenuLabel label;
    label.symbol = u"wrench.and.screwdriver"_s;
    label.text = compact ? QString() : store.label();
    // The accent marks that something is switched off, for example 2 of 3 servers on.
    label.tone = allOn ? MenuLabel::Tone::neutral : MenuLabel::Tone::accent;
    label.accessibilityLabel = u"Tools: %1 of %2 MCP servers on. Tap to change."_s.arg(store.enabledCount()).arg(total);
    return label;
}

void chooseMcp(McpStore &store, const QString &id)
{
    if (id == retryID)
        store.load();
    else if (id == allOnID)
        store.setAll(true);
    else if (id == allOffID)
        store.setAll(false);
    else if (id.startsWith(u"server:"))
        store.toggle(id.mid(7));
}

} // namespace ComposerMenus
} // namespace kestrel
