/*
 * Holds what the source editor knows: the fields as typed, the last problem, and the state and
 * result of the connection test. Both actions start from candidate(), which turns the fields into
 * a ModelSource: testConnection() validates it and hands it to the probe() coroutine, while save()
 * gives it to the store. Visible changes are announced by changed, and finished is emitted only
 * once the store has accepted the source. The store is held weakly and checked before use.
 */
#include "desktop/pages/modelsourceeditormodel.h"

#include "kit/core/counted.h"

#include <QUuid>

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

ModelSourceEditorModel::ModelSourceEditorModel(LocalModelSources &store, std::optional<ModelSource> existing,
                                               QObject *parent)
    : QObject(parent), m_store(&store), m_existing(std::move(existing))
{
    if (m_existing) {
        m_fields.providerID = m_existing->providerID;
        m_fields.name = m_existing->name;
        m_fields.baseURL = m_existing->baseURL;
        // An unset key or package is shown as empty text; candidate() turns empty text back into
        // unset.
        m_fields.apiKey = m_existing->apiKey.value_or(QString());
        m_fields.npm = m_existing->npm.value_or(QString());
    }
}

QString ModelSourceEditorModel::title() const { return m_existing ? u"Edit Source"_s : u"Add Source"_s; }

void ModelSourceEditorModel::setFields(Fields fields)
{
    // A saved source keeps its provider id.
    if (m_existing)
        fields.providerID = m_existing->providerID;
    // Compared after the provider id is put back, so an attempt to alter only a saved id counts as
    // no change and emits nothing.
    if (fields == m_fields)
        return;
    m_fields = std::move(fields);
    Q_EMIT changed();
}

QString ModelSourceEditorModel::testTitle() const { return m_probing ? u"Testing…"_s : u"Test Connection"_s; }

// Fields count as filled as typed: spaces are something, the store judges them.
bool ModelSourceEditorModel::canTest() const { return !m_probing && !m_fields.baseURL.isEmpty(); }

// A running test does not block saving; only the two required fields count.
bool ModelSourceEditorModel::canSave() const { return !m_fields.providerID.isEmpty() && !m_fields.baseURL.isEmpty(); }

QString ModelSourceEditorModel::helpText() const
{
    // With nothing typed the placeholder stands in, so the example reads "vllm/<model>".
    const QString id = m_fields.providerID.isEmpty() ? providerPlaceholder.toString() : m_fields.providerID;
    return u"The provider id is the key under \"provider\" in opencode.json and the first half of every model id. "
           u"Models show as \""_s
        + id + u"/<model>\"."_s;
}

ModelSource ModelSourceEditorModel::candidate() const
{
    ModelSource source;
    source.id = m_existing ? m_existing->id : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    source.providerID = m_fields.providerID;
    source.name = m_fields.name;
    source.baseURL = m_fields.baseURL;
    if (!m_fields.apiKey.isEmpty())
        source.apiKey = m_fields.apiKey;
    if (!m_fields.npm.isEmpty())
        source.npm = m_fields.npm;
    // The form has no fields for these, so they are carried over from the saved source; otherwise
    // an edit would reset the enabled state and the outcome of the last check.
    if (m_existing) {
        source.enabled = m_existing->enabled;
        source.lastChecked = m_existing->lastChecked;
        source.lastError = m_existing->lastError;
        source.lastModelCount = m_existing->lastModelCount;
    }
    return source;
}

void ModelSourceEditorModel::testConnection()
{
    if (!canTest())
        return;
    ModelSource source = candidate();
    // The test reads the endpoint's listing, which the provider id plays no part in: an empty
    // id field (its placeholder showing) is no reason to refuse it. Save asks for the id.
    if (auto message = source.validateEndpoint()) {
        m_problem = std::move(message);
        Q_EMIT changed();
        return;
    }
    m_problem.reset();
    // Set before probe() is called, because the coroutine starts running within that call and is
    // the one that clears the flag. While it is set, canTest() refuses a second test.
    m_probing = true;
    m_probeResult.reset();
    Q_EMIT changed();
    probe(this, std::move(source));
}

// Static, with its arguments taken by value, because the model may be destroyed while the fetch is
// awaited. A member coroutine would be left with a dangling this; the QPointer turns null instead.
QCoro::Task<> ModelSourceEditorModel::probe(QPointer<ModelSourceEditorModel> self, ModelSource source)
{
    QPointer<LocalModelSources> store = self->m_store;
    // Without a store there is nothing to await, but the flag must still be cleared or the button
    // would stay at "Testing…".
    if (!store) {
        self->m_probing = false;
        Q_EMIT self->changed();
        co_return;
    }
    const Result<QList<DiscoveredModel>> listed = co_await store->fetch(std::move(source));
    // The sheet may have closed meanwhile: its result goes with it.
    if (!self)
        co_return;
    if (listed) {
        // Counts the models that report a context limit. With three listed and two of them
        // limited, the line is the text for three models followed by ", 2 with a context limit."
        const auto limited = std::count_if(listed->begin(), listed->end(),
                                           [](const DiscoveredModel &model) { return model.contextLimit.has_value(); });
        self->m_probeResult = modelCount(listed->size()) + u", "_s + QString::number(limited)
            + u" with a context limit."_s;
    } else {
        self->m_probeResult = listed.error().message;
    }
    self->m_probing = false;
    Q_EMIT self->changed();
}

void ModelSourceEditorModel::save()
{
    if (!canSave() || !m_store)
        return;
    // upsert() returns a message when it refuses the source. The message becomes the problem line,
    // and finished is not emitted, so the typed fields stay for another try.
    if (auto message = m_store->upsert(candidate())) {
        m_problem = std::move(message);
        Q_EMIT changed();
        return;
    }
    Q_EMIT finished();
}

} // namespace kestrel
