/*
 * Fills three lists over a link and keeps the user's pick from two of them. Each load opens a
 * stream through m_makeLink, and readInto passes its events to a handler that updates the store.
 * When a list with entries arrives and nothing is selected, the saved choice is read through
 * ChoiceKey, looked up in the list and handed to setSelected, which writes it back and signals the
 * change. m_loading is set before the request and cleared only if readInto returns true.
 */
#include "desktop/state/agentstores.h"

#include "desktop/state/activity.h"
#include "kit/core/settings.h"

namespace kestrel {

namespace {

// The saved choice as listed now: the first entry with that id, or none.
template <class T, class Id>
std::optional<T> savedIn(const QList<T> &list, const QString &saved, Id id)
{
    for (const T &item : list) {
        if (id(item) == saved)
            return item;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> ChoiceKey::read(const QString &base) const
{
    return settings ? settings->string(key(base)) : std::nullopt;
}

// No value removes the key instead of storing an empty text. For the base "kestrelapp.model" and a
// peer "x", the key is "kestrelapp.model.x".
void ChoiceKey::write(const QString &base, const std::optional<QString> &value) const
{
    if (!settings)
        return;
    if (value)
        settings->setString(key(base), *value);
    else
        settings->remove(key(base));
}

ModelStore::ModelStore(MakeLink makeLink, ChoiceKey choice, QObject *parent)
    : QObject(parent), m_makeLink(std::move(makeLink)), m_choice(std::move(choice))
{
}

// Also runs when a load restores the saved choice, so the setting always follows the selection;
// none removes it.
void ModelStore::setSelected(std::optional<AgentModel> model)
{
    m_selected = std::move(model);
    m_choice.write(settingsKey, m_selected ? std::optional(m_selected->id()) : std::nullopt);
    Q_EMIT changed();
}

// The user's choice comes first, then the name of the default model. A default id that is not in
// the list falls through to the fixed text.
QString ModelStore::label() const
{
    if (m_selected)
        return m_selected->name;
    if (m_defaultID) {
        for (const AgentModel &model : m_models) {
            if (model.id() == *m_defaultID)
                return model.name;
        }
    }
    return QStringLiteral("Default model");
}

QCoro::Task<> ModelStore::load()
{
    m_loading = true;
    // The outcome of the previous load is dropped first, so an old error does not show beside the
    // new attempt. The old models stay until an answer replaces them.
    m_starting = false;
    m_error.reset();
    Q_EMIT changed();
    const bool stayed = co_await readInto(
        m_makeLink()->stream(Wire::Request(Wire::RequestKind::models)), this,
        [this](const Wire::Event &event) {
            if (event.is(Wire::EventKind::failed)) {
                m_error = event.text;
                m_starting = event.transient.value_or(false);
                return true;
            }
            if (!event.is(Wire::EventKind::models))
                return false;
            m_models = event.models.value_or(QList<AgentModel>{});
            m_defaultID = event.defaultModel;
            // A failure reported earlier in the same load is more precise than this text, so it is
            // kept.
            if (m_models.isEmpty() && !m_error)
                m_error = QStringLiteral("No tool-capable models are configured in OpenCode.");
            // An empty list is what a restarting OpenCode answers: it says nothing about the
            // saved choice, so the choice is only matched against a real list.
            const std::optional<QString> saved = m_selected || m_models.isEmpty() ? std::nullopt
                                                                                   : m_choice.read(settingsKey);
            // If the saved id is no longer in the list, savedIn returns none and setSelected then
            // erases the setting.
            if (saved)
                setSelected(savedIn(m_models, *saved, [](const AgentModel &m) { return m.id(); }));
            return true;
        },
        [this] { Q_EMIT changed(); });
    // On false the coroutine leaves without touching a member, m_loading included.
    if (!stayed)
        co_return;
    m_loading = false;
    Q_EMIT changed();
}

// A failed or empty load leaves the list empty, so the next call asks again. A call during a load
// returns at once and does not wait for its result.
QCoro::Task<> ModelStore::loadIfNeeded()
{
    if (m_models.isEmpty() && !m_loading)
        co_await load();
}

AgentStore::AgentStore(MakeLink makeLink, ChoiceKey choice, QObject *parent)
    : QObject(parent), m_makeLink(std::move(makeLink)), m_choice(std::move(choice))
{
}

void AgentStore::setSelected(std::optional<AgentInfo> agent)
{
    m_selected = std::move(agent);
    m_choice.write(settingsKey, m_selected ? std::optional(m_selected->name) : std::nullopt);
    Q_EMIT changed();
}

// With no choice the label is "Build", the capitalised name of the agent that stands for none.
QString AgentStore::label() const
{
    return displayName(m_selected ? m_selected->name : QStringLiteral("build"));
}

QString AgentStore::displayName(const QString &name)
{
    return capitalizedWords(name);
}

QCoro::Task<> AgentStore::refresh()
{
    // Only a list with entries counts as loaded, so an empty answer or a failure lets a later call
    // try again.
    if (!m_agents.isEmpty() || m_loading)
        co_return;
    m_loading = true;
    m_starting = false;
    const bool stayed = co_await readInto(
        m_makeLink()->stream(Wire::Request(Wire::RequestKind::agents)), this,
        [this](const Wire::Event &event) {
            // A failure leaves the list and the selection alone. The handler returns true only for
            // a transient one, and this store keeps no error text.
            if (event.is(Wire::EventKind::failed)) {
                m_starting = event.transient.value_or(false);
                return m_starting;
            }
            if (!event.is(Wire::EventKind::agents))
                return false;
            m_agents = event.agents.value_or(QList<AgentInfo>{});
            // A choice made while the request was under way wins over the saved one, and an empty
            // list leaves the saved one untouched.
            const std::optional<QString> saved = m_selected || m_agents.isEmpty() ? std::nullopt
                                                                                  : m_choice.read(settingsKey);
            if (saved)
                setSelected(savedIn(m_agents, *saved, [](const AgentInfo &a) { return a.name; }));
            return true;
        },
        [this] { Q_EMIT changed(); });
    if (stayed)
        m_loading = false;
}

CommandStore::CommandStore(MakeLink makeLink, QObject *parent) : QObject(parent), m_makeLink(std::move(makeLink)) {}

// A list with entries set here also stops refresh from asking, as if it had been loaded.
void CommandStore::setCommands(QList<AgentCommand> commands)
{
    m_commands = std::move(commands);
    Q_EMIT changed();
}

QCoro::Task<> CommandStore::refresh()
{
    if (!m_commands.isEmpty() || m_loading)
        co_return;
    m_loading = true;
    m_starting = false;
    Q_EMIT changed();
    const bool stayed = co_await readInto(
        m_makeLink()->stream(Wire::Request(Wire::RequestKind::commands)), this,
        [this](const Wire::Event &event) {
            if (event.is(Wire::EventKind::failed)) {
                // Stays false until a later refresh brings a commands event, even an empty one.
                m_available = false;
                m_starting = event.transient.value_or(false);
            } else if (event.is(Wire::EventKind::commands)) {
                m_commands = event.commands.value_or(QList<AgentCommand>{});
                m_available = true;
            } else {
                return false;
            }
            return true;
        },
        [this] { Q_EMIT changed(); });
    if (!stayed)
        co_return;
    m_loading = false;
    Q_EMIT changed();
}

// Typing "re" against create, review and reset gives review, reset, create: the matches at the
// start of a name come first, and each group keeps the order of the list.
QList<AgentCommand> CommandStore::matching(const QString &typed) const
{
    if (typed.isEmpty())
        return m_commands;
    const QString needle = typed.toLower();
    QList<AgentCommand> first, second;
    for (const AgentCommand &command : m_commands) {
        const QString name = command.name.toLower();
        // A name that starts with the text is not tested further, so no command is offered twice.
        if (name.startsWith(needle))
            first.append(command);
        else if (name.contains(needle) || command.description.value_or(QString()).toLower().contains(needle))
            second.append(command);
    }
    return first + second;
}

} // namespace kestrel
