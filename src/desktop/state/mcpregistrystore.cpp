/*
 * Turns each registry operation into one request and folds the answer's events into the fields
 * that views read after changed(). load(), setDefault() and restart() all pass through send(),
 * which raises the loading flag, drops the previous error and hands the link's stream to
 * readInto(). The store can be destroyed while a coroutine is suspended, so members are touched
 * after a co_await only once the store is known to be there still.
 */
#include "desktop/state/mcpregistrystore.h"

#include "kit/core/ownedsleep.h"

#include <QPointer>

namespace kestrel {

McpRegistryStore::McpRegistryStore(MakeLink makeLink, Timers &timers, QObject *parent)
    : QObject(parent), m_makeLink(std::move(makeLink)), m_timers(timers)
{
}

void McpRegistryStore::setLoading(bool loading)
{
    m_loading = loading;
    Q_EMIT changed();
}

QCoro::Task<bool> McpRegistryStore::send(Wire::Request request)
{
    m_error.reset();
    setLoading(true);
    bool applied = false;
    const bool stayed = co_await readInto(
        m_makeLink()->stream(request), this,
        [this, &applied](const Wire::Event &event) {
            if (event.is(Wire::EventKind::failed)) {
                m_error = event.text;
            } else if (event.is(Wire::EventKind::mcp)) {
                // An answer without a list empties the rows instead of keeping the previous ones.
                m_servers = event.mcp.value_or(QList<McpServer>{});
                m_restartNeeded = event.restartNeeded.value_or(false);
                m_configPath = event.configPath;
                m_loaded = true;
                applied = true;
            } else {
                return false;
            }
            return true;
        },
        [this] { Q_EMIT changed(); });
    // A store that went (the window moved to another Mac) hears nothing more.
    if (!stayed)
        co_return false;
    setLoading(false);
    co_return applied;
}

QCoro::Task<> McpRegistryStore::load()
{
    // A failed first exchange leaves m_loaded false, so a later call asks again.
    if (m_loaded || m_loading)
        co_return;
    co_await send(Wire::Request(Wire::RequestKind::mcpList));
}

QCoro::Task<> McpRegistryStore::setDefault(QString name, bool on)
{
    // A name that matches no row changes nothing here, yet the request still goes out.
    for (McpServer &server : m_servers) {
        if (server.name == name) {
            server.defaultEnabled = on;
            server.enabled = on;
            Q_EMIT changed();
            break;
        }
    }
    Wire::Request request(Wire::RequestKind::mcpDefaults);
    request.mcp = QMap<QString, bool>{{name, on}};
    co_await send(std::move(request));
}

QCoro::Task<> McpRegistryStore::restart()
{
    // The result of send() cannot replace this pointer: it is false both for a store that went and
    // for a refused restart.
    QPointer<McpRegistryStore> self(this);
    co_await send(Wire::Request(Wire::RequestKind::mcpRestart));
    if (!self)
        co_return;
    // Cleared whatever the restart answered: the reload says again whether one is needed.
    m_restartNeeded = false;
    // send() has just lowered the flag. Raising it again keeps load() from starting an exchange
    // during the wait, and its signal also publishes the cleared restart flag.
    setLoading(true);
    co_await ownedSleep(m_timers, this, restartWait);
    if (!self)
        co_return;
    co_await send(Wire::Request(Wire::RequestKind::mcpList));
}

} // namespace kestrel
