/*
 * Turns a list of models and the current choice into menu entries, and gives the text that names
 * the choice. Both functions work from their arguments alone and keep nothing between calls.
 */
#include "desktop/pages/taskmodelmenu.h"

#include "desktop/state/providergroups.h"

namespace kestrel::TaskModelMenu {

using namespace Qt::StringLiterals;

QList<Entry> entries(const QList<AgentModel> &models, const std::optional<AgentModel> &selected)
{
    QList<Entry> out;
    out.append(Entry{u"Mac's default"_s, selected ? u"desktopcomputer"_s : u"checkmark"_s, std::nullopt, {}});
    const auto entry = [&](const AgentModel &model) {
        // Compared by id: a selected model missing from the list leaves no entry ticked.
        const bool chosen = selected && selected->id() == model.id();
        return Entry{model.name, chosen ? u"checkmark"_s : QString(), model, {}};
    };
    // Twelve models stay flat; a thirteenth moves them all into submenus, whose own titles carry
    // no tick.
    if (models.size() > flatLimit) {
        for (const ProviderGroup &group : sortedProviderGroups(modelsByProvider(models))) {
            Entry submenu{group.provider, {}, std::nullopt, {}};
            for (const AgentModel &model : group.models)
                submenu.children.append(entry(model));
            out.append(std::move(submenu));
        }
    } else {
        for (const AgentModel &model : models)
            out.append(entry(model));
    }
    return out;
}

QString label(const std::optional<AgentModel> &selected) { return selected ? selected->name : u"Mac's default"_s; }

} // namespace kestrel::TaskModelMenu
