#pragma once

#include "kit/model/agentinfo.h"
#include "kit/model/agentmodel.h"

#include <QHash>
#include <QList>
#include <QString>

namespace kestrel {

class AgentStore;
class McpStore;
class ModelStore;

// One provider's models, as the model pickers group them.
struct ProviderGroup {
    QString provider; // the display name, not the id
    QList<AgentModel> models;
    bool operator==(const ProviderGroup &) const = default;
};

// Each provider's models, in the order of the list.
QHash<QString, QList<AgentModel>> modelsByProvider(const QList<AgentModel> &models);
// The groups by provider and each group's models by name, comparing texts as they are
// (case-sensitive, not locale-aware); models with equal names keep their order.
QList<ProviderGroup> sortedProviderGroups(const QHash<QString, QList<AgentModel>> &groups);

// One entry of a composer menu. Buttons carry the id their choice is made with.
struct MenuEntry {
    enum class Kind { button, section, submenu, divider };
    Kind kind = Kind::button;
    QString title;
    QString symbol; // a symbol name such as "checkmark", empty for none
    QString id;
    QList<MenuEntry> children; // section and submenu

    static MenuEntry button(QString title, QString id, QString symbol = {})
    {
        return {Kind::button, std::move(title), std::move(symbol), std::move(id), {}};
    }
    static MenuEntry divider() { return {Kind::divider, {}, {}, {}, {}}; }
    bool operator==(const MenuEntry &) const = default;
};

// The look of a menu's capsule label. Colours are named roles the widget resolves.
struct MenuLabel {
    enum class Tone { neutral, accent };
    QString text; // empty when compact
    QString symbol; // drawn before the text, empty for none
    bool spinner = false;
    Tone tone = Tone::neutral;
    QString accessibilityLabel;
    bool operator==(const MenuLabel &) const = default;
};

// The model, agent and Tools menus of the composer: their entries, their labels and what a
// chosen entry does to its store.
namespace ComposerMenus {

inline const QString retryID = QStringLiteral("retry");
inline const QString defaultModelID = QStringLiteral("default");
inline const QString allOnID = QStringLiteral("allOn");
inline const QString allOffID = QStringLiteral("allOff");
// More models than this are grouped into one submenu per provider.
inline constexpr int flatModelLimit = 12;

QList<MenuEntry> modelEntries(const ModelStore &store);
MenuLabel modelLabel(const ModelStore &store);
void chooseModel(ModelStore &store, const QString &id);

QList<MenuEntry> agentEntries(const AgentStore &store);
MenuLabel agentLabel(const AgentStore &store, bool compact);
QString agentSymbol(const AgentStore &store);
void chooseAgent(AgentStore &store, const QString &name);

QList<MenuEntry> mcpEntries(const McpStore &store);
MenuLabel mcpLabel(const McpStore &store, bool compact);
void chooseMcp(McpStore &store, const QString &id);

} // namespace ComposerMenus
} // namespace kestrel
