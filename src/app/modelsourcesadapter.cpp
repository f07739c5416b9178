/*
 * Translates between the model sources page's interface and this machine's ModelSourceStore. Reads
 * and edits go straight to the store, so the adapter keeps no copy that could grow stale. The way
 * back is by signal: the store's separate change signals are folded into the single changed(),
 * after which a listener has to read again whatever it shows. The automatic check setting is
 * converted on the way, since each side has its own enum for it.
 */
#include "app/modelsourcesadapter.h"

#include "host/models/modelsourcestore.h"
#include "host/opencode/opencodehttp.h"
#include "host/restart/opencoderestart.h"

namespace kestrel {

namespace {

using Host = ModelSourceStore::AutoCheck;
using Page = LocalModelSources::AutoCheck;

// Without a default label, a compiler that warns about switches can point out an enumerator added
// later. A value outside the four ends as launch.
Page toPage(Host value)
{
    switch (value) {
    case Host::off: return Page::off;
    case Host::launch: return Page::launch;
    case Host::hourly: return Page::hourly;
    case Host::daily: return Page::daily;
    }
    return Page::launch;
}

// The inverse of toPage: a choice added to one must be added to both, or it turns into launch.
Host toHost(Page value)
{
    switch (value) {
    case Page::off: return Host::off;
    case Page::launch: return Host::launch;
    case Page::hourly: return Host::hourly;
    case Page::daily: return Host::daily;
    }
    return Host::launch;
}

} // namespace

ModelSourcesAdapter::ModelSourcesAdapter(ModelSourceStore &store, McpRegistry *mcp, OpenCodeHttp *http, QObject *parent)
    : LocalModelSources(parent), m_store(store), m_mcp(mcp), m_http(http)
{
    // The lambda's own name hides the signal's, hence this->.
    const auto changed = [this] { Q_EMIT this->changed(); };
    connect(&store, &ModelSourceStore::sourcesChanged, this, changed);
    connect(&store, &ModelSourceStore::pendingChanged, this, changed);
    connect(&store, &ModelSourceStore::checkingChanged, this, changed);
    connect(&store, &ModelSourceStore::lastCheckChanged, this, changed);
    connect(&store, &ModelSourceStore::problemChanged, this, changed);
    connect(&store, &ModelSourceStore::autoCheckChanged, this, changed);
    connect(&store, &ModelSourceStore::restartNeededChanged, this, changed);
    connect(&store, &ModelSourceStore::reviewRequestedChanged, this, changed);
}

const QList<ModelSource> &ModelSourcesAdapter::sources() const { return m_store.sources(); }
LocalModelSources::AutoCheck ModelSourcesAdapter::autoCheck() const { return toPage(m_store.autoCheck()); }
bool ModelSourcesAdapter::checking() const { return m_store.checking(); }
const QList<ModelSyncPlan> &ModelSourcesAdapter::pending() const { return m_store.pending(); }
std::optional<Date> ModelSourcesAdapter::lastCheck() const { return m_store.lastCheck(); }
bool ModelSourcesAdapter::restartNeeded() const
{
    // Asks about the model list alone: a restart needed for another cause does not show here.
    return m_store.restartNeededFor(ModelSourceStore::RestartCause::modelList);
}
std::optional<QString> ModelSourcesAdapter::problem() const { return m_store.problem(); }
bool ModelSourcesAdapter::reviewRequested() const { return m_store.reviewRequested(); }
QString ModelSourcesAdapter::configPath() const { return m_store.configPath(); }
// activeTurns is a callable that may be unset; the count is then 0.
int ModelSourcesAdapter::activeTurns() const { return m_store.activeTurns ? m_store.activeTurns() : 0; }

void ModelSourcesAdapter::setAutoCheck(AutoCheck value) { m_store.setAutoCheck(toHost(value)); }
void ModelSourcesAdapter::setReviewRequested(bool requested) { m_store.setReviewRequested(requested); }
void ModelSourcesAdapter::setEnabled(const QString &id, bool enabled) { m_store.setEnabled(id, enabled); }
void ModelSourcesAdapter::remove(const QString &id) { m_store.remove(id); }
std::optional<QString> ModelSourcesAdapter::upsert(const ModelSource &candidate) { return m_store.upsert(candidate); }
void ModelSourcesAdapter::apply() { m_store.apply(); }
QCoro::Task<> ModelSourcesAdapter::checkAll() { return m_store.checkAll(); }
void ModelSourcesAdapter::restartOpenCode() { OpenCodeRestart::now(&m_store, m_mcp); }

QCoro::Task<Result<QList<DiscoveredModel>>> ModelSourcesAdapter::fetch(ModelSource source)
{
    // m_http is a QPointer, so it turns null when the session given at construction is destroyed,
    // and the shared session takes over as if none had been given.
    return ModelSourceStore::fetch(std::move(source), m_http ? m_http.data() : &OpenCodeHttp::shared());
}

} // namespace kestrel
