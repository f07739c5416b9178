#pragma once

#include "desktop/state/providergroups.h"
#include "kit/model/agentinfo.h"

#include <QHash>
#include <QList>
#include <QString>

namespace kestrel {

class AgentStore;
class McpStore;
class ModelStore;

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
