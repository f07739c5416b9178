/*
 * Keeps the user's model sources, fetches each enabled source's model list over HTTP, and turns
 * differences from opencode.json into plans that wait for the user's approval. A check reads the
 * file, fetches the listings, and stores plans together with the data they were made from;
 * applying compares those plans with the file again, writes them and restarts OpenCode or notes
 * that a restart is needed. Sources live in the settings without their API keys, which go to the
 * keychain. Checks and the timed loop are coroutines, so the store or its list may change at every
 * await.
 */
#include "host/models/modelsourcestore.h"

#include "host/opencode/opencodehttp.h"
#include "kit/config/opencodeconfigfile.h"
#include "kit/core/awaitsignal.h"
#include "kit/core/counted.h"
#include "kit/core/json.h"
#include "kit/core/keychain.h"
#include "kit/core/log.h"
#include "kit/core/logtext.h"
#include "kit/core/ownedsleep.h"
#include "kit/core/settings.h"
#include "kit/core/timers.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcessEnvironment>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// Compared with hop + 1, where hop starts at 0: the fifth redirect answer (hop 4) ends the fetch
// as an error, so at most four redirects are followed.
constexpr int maxRedirects = 5;

// Decides whether a redirect target may receive the API key. A missing port counts as the scheme's
// default, so https without a port matches https on 443, while http and https on the same host
// differ.
bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme().compare(u"https"_s, Qt::CaseInsensitive) == 0 ? 443 : 80)
        == b.port(b.scheme().compare(u"https"_s, Qt::CaseInsensitive) == 0 ? 443 : 80);
}

// Other 3xx codes, 304 for instance, are not followed and end in fetch's error for a status
// outside 200 to 299.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

} // namespace

ModelSourceStore::ModelSourceStore(QObject *parent) : QObject(parent) {}

// Loads at once, before anything can be connected to this object, so changes made while loading
// reach no listener.
ModelSourceStore::ModelSourceStore(Environment environment, QObject *parent)
    : QObject(parent), m_env(std::move(environment))
{
    load();
}

ModelSourceStore::~ModelSourceStore()
{
    // The loop's request under way ends with the store rather than at its timeout.
    if (m_loopCancel)
        m_loopCancel->cancel();
}

ModelSourceStore &ModelSourceStore::shared()
{
    // The application object owns the instance and deletes it; the QPointer then reads null
    // instead of dangling.
    static QPointer<ModelSourceStore> instance;
    if (!instance) {
        Environment env;
        env.settings = &Settings::shared();
        env.keychain = &Keychain::shared();
        env.configPath = OpenCodeConfigFile::path(QProcessEnvironment::systemEnvironment(), QDir::homePath());
        instance = new ModelSourceStore(std::move(env), QCoreApplication::instance());
    }
    return *instance;
}

// These words are what setAutoCheck writes to the settings. Changing one makes a stored choice
// unknown, and load then falls back to launch.
QLatin1StringView ModelSourceStore::name(AutoCheck value)
{
    switch (value) {
    case AutoCheck::off: return "off"_L1;
    case AutoCheck::launch: return "launch"_L1;
    case AutoCheck::hourly: return "hourly"_L1;
    case AutoCheck::daily: return "daily"_L1;
    }
    return "launch"_L1;
}

// Searches by way of name(), so the two cannot drift apart. The match is exact: "Daily" gives
// nothing. A new AutoCheck value must be added to this list too.
std::optional<ModelSourceStore::AutoCheck> ModelSourceStore::autoCheckFrom(QStringView raw)
{
    for (const AutoCheck value : {AutoCheck::off, AutoCheck::launch, AutoCheck::hourly, AutoCheck::daily}) {
        if (raw == name(value))
            return value;
    }
    return std::nullopt;
}

// Prefers the environment's clock, so that stored times and the loop's waits follow the same
// source of time.
Date ModelSourceStore::now() const { return m_env.now ? m_env.now() : Date::now(); }

// --- storage --------------------------------------------------------------------------------

void ModelSourceStore::load()
{
    // Without settings the store works in memory only; persist likewise succeeds without storing
    // anything.
    Settings *settings = m_env.settings;
    if (!settings)
        return;
    if (const auto raw = settings->string(QString(autoCheckKey)))
        m_autoCheck = autoCheckFrom(*raw).value_or(AutoCheck::launch);
    // The loop calculates its wait from this number; a NaN or an infinity would make that
    // calculation meaningless, so it counts as no check yet.
    if (const auto seconds = settings->number(QString(lastCheckKey)); seconds && std::isfinite(*seconds))
        m_lastCheck = Date{*seconds};

    const auto stored = settings->data(QString(sourcesKey));
    if (!stored)
        return;
    // What cannot be read is moved aside under a key of its own, never dropped: the next
    // persist would otherwise write the list without it.
    auto keepAside = [&](const QByteArray &bytes) {
        // The time in milliseconds goes into the key so that bytes set aside at an earlier load
        // are not overwritten by these.
        const QString key = unreadableKey + u'.' + QString::number(QDateTime::currentMSecsSinceEpoch());
        settings->setData(key, bytes);
        qCWarning(lcModels, "stored model sources that could not be read were kept under %s", qPrintable(key));
    };
    const QJsonDocument document = QJsonDocument::fromJson(*stored);
    // Here the whole value is unusable, so it moves as one piece; below, only the items that fail
    // to decode are moved and the rest still load.
    if (!document.isArray()) {
        keepAside(*stored);
        settings->remove(QString(sourcesKey));
        return;
    }
    QJsonArray unreadable;
    bool carriedKey = false;
    for (const QJsonValue &item : document.array()) {
        // An item that is not an object becomes an error as well, so both kinds of bad item take
        // the same path.
        auto decoded = item.isObject() ? json::fromObject<ModelSource>(item.toObject()) : Result<ModelSource>(makeError({}));
        if (!decoded) {
            unreadable.append(item);
            continue;
        }
        ModelSource source = std::move(*decoded);
        // A key found in the settings themselves wins over the keychain, which is then not asked.
        // The persist at the end of load writes the list back without it.
        if (source.apiKey) {
            carriedKey = true;
        } else if (m_env.keychain) {
            auto key = m_env.keychain->read(QString(keychainService), source.id);
            // The result has three outcomes: an error, success with no key stored, and success
            // with a key. Only the error marks the source as unreadable.
            if (!key) {
                // The item is there but unreadable: it is left alone, never replaced by "no key".
                m_keyUnreadable.insert(source.id);
                qCWarning(lcModels, "the key of model source %s could not be read: %s", qPrintable(logText(source.providerID)),
                          qPrintable(key.error().reason));
            } else if (key->has_value()) {
                source.apiKey = QString::fromUtf8(**key);
            }
        }
        m_sources.append(std::move(source));
    }
    if (!unreadable.isEmpty())
        keepAside(QJsonDocument(unreadable).toJson(QJsonDocument::Compact));
    // Written back only when the stored list has to change, and only after the unreadable items
    // have been kept aside, since this write replaces the value they came from.
    if (carriedKey || !unreadable.isEmpty())
        persistReporting();
}

Status<> ModelSourceStore::persist()
{
    if (!m_env.settings)
        return Ok{};
    // Failures are collected rather than returned at once, so one source's keychain trouble does
    // not keep the others from being saved. The caller gets all messages joined into one.
    QStringList failures;
    QJsonArray list;
    for (const ModelSource &source : std::as_const(m_sources)) {
        if (m_env.keychain) {
            const QString service(keychainService);
            // With a key, it is written; without one, the keychain item is removed. If the key
            // could not be read at load, neither happens and the item stays, until a key is
            // written successfully and the mark is cleared.
            Status<KeychainError> stored = Ok{};
            if (source.apiKey)
                stored = m_env.keychain->write(service, source.id, source.apiKey->toUtf8());
            else if (!m_keyUnreadable.contains(source.id))
                stored = m_env.keychain->remove(service, source.id);
            if (!stored)
                failures.append(u"The API key of \""_s + source.providerID + u"\" couldn't be stored: "_s
                                + stored.error().reason);
            else if (source.apiKey)
                m_keyUnreadable.remove(source.id);
        }
        // The key is stripped from a copy, because the source in memory still needs it for its
        // requests.
        ModelSource keyless = source;
        keyless.apiKey.reset();
        auto object = json::toObject(keyless);
        if (!object) {
            failures.append(u"The model source \""_s + source.providerID + u"\" couldn't be stored: "_s
                            + object.error().message);
            continue;
        }
        list.append(*object);
    }
    m_env.settings->setData(QString(sourcesKey), QJsonDocument(list).toJson(QJsonDocument::Compact));
    // setData alone does not tell whether the file was written; the outcome of sync is what gets
    // reported.
    if (!m_env.settings->sync())
        failures.append(u"The model sources couldn't be saved to "_s + m_env.settings->filePath() + u'.');
    if (!failures.isEmpty())
        return makeError(failures.join(u' '));
    return Ok{};
}

// For callers that return nothing: the failure becomes the published problem. Success leaves an
// existing problem in place. upsert calls persist directly because it hands the message to its
// caller.
void ModelSourceStore::persistReporting()
{
    if (auto stored = persist(); !stored) {
        qCWarning(lcModels, "persist failed: %s", qPrintable(stored.error().message));
        setProblem(stored.error().message);
    }
}

// --- published state ------------------------------------------------------------------------

void ModelSourceStore::setRestartNeeded(bool needed)
{
    // The two directions are not symmetric: true adds just the model list cause, while false
    // clears every cause at once.
    if (needed) {
        needRestartFor(RestartCause::modelList);
        return;
    }
    // The exchange reads and clears in one step, so the signal goes out only when some cause was
    // set.
    if (std::exchange(m_restartCauses, 0) != 0)
        Q_EMIT restartNeededChanged(false);
}

void ModelSourceStore::needRestartFor(RestartCause cause)
{
    if (restartNeededFor(cause))
        return;
    // Causes are bits in one number, so several can be set together and each is noted once.
    m_restartCauses |= quint8(cause);
    // Also for a second cause: the pages that show only their own need to hear of it.
    Q_EMIT restartNeededChanged(true);
}

void ModelSourceStore::setReviewRequested(bool requested)
{
    if (m_reviewRequested == requested)
        return;
    m_reviewRequested = requested;
    Q_EMIT reviewRequestedChanged(requested);
}

void ModelSourceStore::setProblem(std::optional<QString> problem)
{
    if (m_problem == problem)
        return;
    m_problem = std::move(problem);
    Q_EMIT problemChanged();
}

// The two lists run in parallel: the basis at an index is what the plan at that index was made
// from. Replace them only together, as here; dropPending and apply read both by the same index.
void ModelSourceStore::setPending(QList<ModelSyncPlan> plans, QList<PendingBasis> bases)
{
    m_pending = std::move(plans);
    m_pendingBasis = std::move(bases);
    Q_EMIT pendingChanged();
}

void ModelSourceStore::dropPending(const QString &providerID)
{
    QList<ModelSyncPlan> plans;
    QList<PendingBasis> bases;
    for (qsizetype i = 0; i < m_pending.size(); ++i) {
        if (m_pending.at(i).providerID != providerID) {
            plans.append(m_pending.at(i));
            bases.append(m_pendingBasis.at(i));
        }
    }
    // Publishes only when a plan was really taken out, so callers may drop a provider that has
    // none without causing a signal.
    if (plans.size() != m_pending.size())
        setPending(std::move(plans), std::move(bases));
}

bool ModelSourceStore::hasEnabledSource() const
{
    return std::any_of(m_sources.begin(), m_sources.end(), [](const ModelSource &s) { return s.isEnabled(); });
}

// Plans carry no source id, so the provider id links them; upsert keeps that id unique among the
// sources.
std::optional<ModelSyncPlan> ModelSourceStore::pendingPlan(const ModelSource &source) const
{
    for (const ModelSyncPlan &plan : m_pending) {
        if (plan.providerID == source.providerID)
            return plan;
    }
    return std::nullopt;
}

// The pointer leads into m_sources and holds only until the list changes. Look the source up again
// after an await or an edit.
ModelSource *ModelSourceStore::find(const QString &id)
{
    for (ModelSource &source : m_sources) {
        if (source.id == id)
            return &source;
    }
    return nullptr;
}

// --- editing --------------------------------------------------------------------------------

std::optional<QString> ModelSourceStore::upsert(ModelSource candidate)
{
    // Trimmed before validation and the duplicate test, so that an id with a space after it cannot
    // pass as a different one.
    candidate.providerID = trimmedText(candidate.providerID);
    candidate.name = trimmedText(candidate.name);
    candidate.baseURL = trimmedText(candidate.baseURL);
    // A key pasted with a line break around it would otherwise go out in a header as it is.
    if (candidate.apiKey) {
        candidate.apiKey = trimmedText(*candidate.apiKey);
        if (candidate.apiKey->isEmpty())
            candidate.apiKey.reset();
    }
    // Up to the end of the duplicate test only the candidate is touched, so a refused edit leaves
    // the store as it was.
    if (auto message = candidate.validate())
        return message;
    for (const ModelSource &other : std::as_const(m_sources)) {
        // The source's own id is skipped, so saving an edit under an unchanged provider id is not
        // a clash. A new source still has an empty id here and is compared with the stored ones.
        if (other.id != candidate.id && other.providerID == candidate.providerID)
            return u"Another source already uses the provider id \""_s + candidate.providerID + u"\"."_s;
    }
    if (candidate.id.isEmpty())
        candidate.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

    if (ModelSource *stored = find(candidate.id)) {
        // An edit keeps the original creation time, whatever the candidate carries.
        candidate.created = stored->created;
        // The last check's results describe one endpoint with one key; when either changes they no
        // longer apply.
        if (stored->baseURL != candidate.baseURL || stored->apiKey != candidate.apiKey) {
            candidate.lastChecked.reset();
            candidate.lastError.reset();
            candidate.lastModelCount.reset();
        }
        // A plan made for the old provider id would write a block no source feeds any more.
        if (stored->providerID != candidate.providerID)
            dropPending(stored->providerID);
        *stored = candidate;
    } else {
        candidate.created = now();
        m_sources.append(candidate);
    }
    // A plan under the current provider id was made from the source before this edit, so it goes
    // even when the id is unchanged.
    dropPending(candidate.providerID);
    Q_EMIT sourcesChanged();
    // A failure here does not undo the edit: the source stays in memory and listeners have been
    // told. The returned message reports only the storing.
    if (auto stored = persist(); !stored) {
        qCWarning(lcModels, "persist failed: %s", qPrintable(stored.error().message));
        return stored.error().message;
    }
    return std::nullopt;
}

void ModelSourceStore::remove(const QString &id)
{
    const ModelSource *found = find(id);
    if (!found)
        return;
    // A copy, because removing the item from the list leaves the found pointer invalid, and the
    // provider id is still needed below.
    const ModelSource removed = *found;
    m_sources.removeIf([&](const ModelSource &s) { return s.id == id; });
    dropPending(removed.providerID);
    Q_EMIT sourcesChanged();
    if (m_env.keychain) {
        // persist visits only the sources still in the list, so the key of a removed one has to be
        // deleted here.
        if (auto gone = m_env.keychain->remove(QString(keychainService), id); !gone) {
            qCWarning(lcModels, "the key of a removed model source stays: %s", qPrintable(gone.error().reason));
            setProblem(u"The API key of \""_s + removed.providerID + u"\" couldn't be removed: "_s + gone.error().reason);
        }
    }
    m_keyUnreadable.remove(id);
    persistReporting();
}

void ModelSourceStore::setEnabled(const QString &id, bool enabled)
{
    ModelSource *source = find(id);
    if (!source)
        return;
    source->enabled = enabled;
    const QString providerID = source->providerID;
    // A disabled source must not have its waiting plan written by a later apply. Enabling makes no
    // plan; that takes a check.
    if (!enabled)
        dropPending(providerID);
    Q_EMIT sourcesChanged();
    persistReporting();
}

void ModelSourceStore::setAutoCheck(AutoCheck value)
{
    m_autoCheck = value;
    if (m_env.settings)
        m_env.settings->setString(QString(autoCheckKey), QString(name(value)));
    Q_EMIT autoCheckChanged();
    // Takes effect at once: choosing launch while a source is enabled starts a check now, and
    // choosing off ends the loop.
    restartLoop();
}

// --- applying -------------------------------------------------------------------------------

void ModelSourceStore::apply()
{
    // Order matters here: read the file, compare each plan with it, and merge and write only if
    // they all still match. Each failure returns with the plans still pending, so applying can be
    // tried again.
    if (m_pending.isEmpty())
        return;
    auto config = OpenCodeConfigFile::read(m_env.configPath);
    if (!config) {
        const QString message = config.error().message();
        qCCritical(lcModels, "apply failed: %s", qPrintable(message));
        setProblem(message);
        return;
    }

    // The review showed each block as it was at the check; a block edited by hand since then
    // is planned again and shown anew rather than overwritten unseen.
    bool stale = false;
    // Collects the plans that still hold and those made anew; used only if one turns out stale,
    // otherwise m_pending is written as it stands.
    QList<ModelSyncPlan> plans;
    QList<PendingBasis> bases;
    for (qsizetype i = 0; i < m_pending.size(); ++i) {
        const ModelSyncPlan &plan = m_pending.at(i);
        const auto block = ModelCatalogSync::providerBlock(*config, plan.providerID);
        // Stays empty when the file has no such block. If there was none at the check either, the
        // two empty values are equal and the plan still holds.
        std::optional<QByteArray> now;
        if (block) {
            if (auto text = OpenCodeConfigFile::serialize(*block))
                now = std::move(*text);
        }
        if (now == plan.before) {
            plans.append(plan);
            bases.append(m_pendingBasis.at(i));
            continue;
        }
        stale = true;
        const PendingBasis &basis = m_pendingBasis.at(i);
        // Planned from the models kept at the check, so no request is needed. An empty result
        // means the file already agrees, and the plan is dropped.
        ModelSyncPlan again = ModelCatalogSync::plan(basis.source, basis.models, block);
        if (!again.isEmpty()) {
            plans.append(std::move(again));
            bases.append(basis);
        }
    }
    // One stale plan holds back all of them: with three pending and one block edited, nothing is
    // written and the user reviews the new set.
    if (stale) {
        qCWarning(lcModels, "opencode.json changed since the check; planned again instead of writing");
        setPending(std::move(plans), std::move(bases));
        setProblem(u"opencode.json changed since the last check. The changes were planned again: review them before applying."_s);
        return;
    }

    // The permission order is read from the file separately and handed to the merge; if that
    // fails, its error takes the place of the text and nothing is written.
    const auto order = OpenCodeConfigFile::permissionOrderOf(m_env.configPath);
    auto text = order ? ModelCatalogSync::mergedText(m_pending, *config, *order) : Result<QByteArray>(order.error());
    if (!text) {
        qCCritical(lcModels, "apply failed: %s", qPrintable(text.error().message));
        setProblem(text.error().message);
        return;
    }
    auto written = OpenCodeConfigFile::writeText(std::move(*text), m_env.configPath);
    if (!written) {
        qCCritical(lcModels, "apply failed: %s", qPrintable(written.error().message));
        setProblem(written.error().message);
        return;
    }
    qCInfo(lcModels, "wrote %lld provider block(s) to %s%s", qlonglong(m_pending.size()), qPrintable(m_env.configPath),
           qPrintable(written->has_value() ? u", backup at "_s + **written : QString()));
    // Cleared only after the write succeeded, and before the restart, so nothing reacting to the
    // restart finds plans already written.
    setPending({}, {});
    setProblem(std::nullopt);
    restartIfIdle();
}

void ModelSourceStore::restartIfIdle()
{
    // With no restart callback set, all that can be done is to tell the user that one is needed.
    if (!restartOpenCode) {
        setRestartNeeded(true);
        return;
    }
    // Without a way to count turns, none are assumed to run and OpenCode is restarted at once.
    const int running = activeTurns ? activeTurns() : 0;
    if (running < 1) {
        restartNow();
        return;
    }
    // Restarting would stop the running turns; the user restarts when they are done.
    setRestartNeeded(true);
}

// --- checking -------------------------------------------------------------------------------

QCoro::Task<Result<QList<DiscoveredModel>>> ModelSourceStore::fetch(ModelSource source,
                                                                     QPointer<OpenCodeHttp> session, CancelToken cancel)
{
    // Source and token are taken by value, so they live in the coroutine and survive edits to the
    // list while an answer is awaited.
    const auto listing = source.modelsURL();
    const QUrl origin = listing ? QUrl(*listing, QUrl::StrictMode) : QUrl();
    // Only the web: the network stack would also read file: and other local schemes.
    const QString scheme = origin.scheme().toLower();
    if (!listing || (scheme != u"http" && scheme != u"https") || origin.host().isEmpty())
        co_return makeError(u"The base URL isn't valid."_s);
    QByteArray authorization;
    // The placeholder key counts as no key: the request then goes out without an Authorization
    // header.
    if (source.apiKey && !source.apiKey->isEmpty() && *source.apiKey != ModelCatalogSync::placeholderKey) {
        if (!isUsableApiKey(*source.apiKey))
            co_return makeError(QString(apiKeyControlCharactersMessage));
        authorization = "Bearer " + source.apiKey->toUtf8();
    }

    QUrl url = origin;
    for (int hop = 0;; ++hop) {
        // A new request for each hop, so a header set for the first address is not carried to the
        // next. A redirect back to the origin gets the key again.
        QNetworkRequest request(url);
        // The key is for the endpoint the user named; a redirect elsewhere does not get it.
        if (!authorization.isEmpty() && sameOrigin(url, origin))
            request.setRawHeader("Authorization", authorization);
        // Tested before each request, because the session may have gone or the check been
        // cancelled during the previous await.
        if (!session || (cancel && cancel->isCancelled()))
            co_return makeError(u"Operation canceled"_s);
        const OpenCodeHttp::Answer answer =
            co_await session->send(request, "GET", QByteArray(), requestTimeout, maxListingBytes, cancel);
        // The size in this text is written by hand; keep it in step with maxListingBytes.
        if (answer.tooLarge)
            co_return makeError(u"The endpoint's answer is larger than 32 MiB."_s);
        // No HTTP answer came at all. The network's error text may quote the address, so URLs in
        // it are masked before it is shown or logged.
        if (!answer.isHttp)
            co_return makeError(maskURLsIn(answer.errorText));
        if (isRedirect(answer.status) && answer.redirectTarget.isValid()) {
            // A redirect target may be relative, so it is resolved against the address that sent
            // it, not against the first one.
            const QUrl next = url.resolved(answer.redirectTarget);
            const QString scheme = next.scheme().toLower();
            // The scheme is tested again for every target, since the test at the top covers only
            // the address the user entered.
            if (hop + 1 >= maxRedirects || (scheme != u"http" && scheme != u"https") || next.host().isEmpty())
                co_return makeError(u"The endpoint answered HTTP "_s + QString::number(answer.status) + u'.');
            url = next;
            continue;
        }
        if (answer.status < 200 || answer.status > 299)
            co_return makeError(u"The endpoint answered HTTP "_s + QString::number(answer.status) + u'.');
        auto models = ModelListing::parse(answer.body);
        if (!models)
            co_return models.error().toError();
        co_return std::move(*models);
    }
}

QCoro::Task<> ModelSourceStore::checkAll(CancelToken cancel)
{
    // One check at a time: a second call returns at once, without waiting for the first. runLoop
    // awaits checkFinished for that case.
    if (m_checking)
        co_return;
    QPointer<ModelSourceStore> self(this);
    m_checking = true;
    Q_EMIT checkingChanged(true);
    setProblem(std::nullopt);

    // Read once for the whole check, so every plan compares with the same state of the file. Edits
    // made meanwhile are caught by apply.
    const auto config = OpenCodeConfigFile::read(m_env.configPath);
    if (!config) {
        const QString message = config.error().message();
        setProblem(message);
        qCCritical(lcModels, "config unreadable: %s", qPrintable(message));
        finishCheck();
        co_return;
    }

    // Held weakly: the session can go (the application quitting) while a listing is awaited.
    const QPointer<OpenCodeHttp> http(m_env.http ? m_env.http : &OpenCodeHttp::shared());
    // The loop awaits while the user may edit the list, so it walks a copy and looks up the live
    // source whenever it has something to record.
    const QList<ModelSource> snapshot = m_sources;
    QList<ModelSyncPlan> results;
    QList<PendingBasis> bases;
    for (const ModelSource &source : snapshot) {
        if (!source.isEnabled())
            continue;
        ModelSource *live = find(source.id);
        if (!live)
            continue;
        live->lastChecked = now();
        Q_EMIT sourcesChanged();

        auto models = co_await fetch(source, http, cancel);
        // The store may have been deleted during the await; no member may be touched before this
        // test.
        if (!self)
            co_return;

        // Looked up again because the list may have changed during the await and left the earlier
        // pointer invalid.
        live = find(source.id);
        if (live) {
            if (models) {
                live->lastError.reset();
                live->lastModelCount = models->size();
            } else {
                // The model count of the last successful listing is left as it was; only the error
                // changes.
                live->lastError = models.error().message;
            }
            Q_EMIT sourcesChanged();
        }
        // A failing source is skipped and the others are still checked.
        if (!models) {
            qCWarning(lcModels, "%s: %s", qPrintable(logText(source.providerID)), qPrintable(models.error().message));
            continue;
        }
        ModelSyncPlan plan =
            ModelCatalogSync::plan(source, *models, ModelCatalogSync::providerBlock(*config, source.providerID));
        qCInfo(lcModels, "%s: %s, %s", qPrintable(logText(source.providerID)), qPrintable(modelCount(models->size())),
               plan.isEmpty() ? "in sync" : "changes pending");
        // A source removed while its listing came has already had its plans dropped.
        if (!plan.isEmpty() && live) {
            results.append(std::move(plan));
            // The source as it was when fetched and its models are kept, so apply can plan again
            // without the network.
            bases.append(PendingBasis{source, std::move(*models)});
        }
    }
    // Replaces all earlier plans, so a source that failed or is now in sync has none afterwards.
    setPending(std::move(results), std::move(bases));
    persistReporting();
    finishCheck();
}

// Each way out of checkAll after m_checking is set ends here, unless the store is gone; otherwise
// later checks would be turned away.
void ModelSourceStore::finishCheck()
{
    m_checking = false;
    // Set after a failed check too, so the loop waits a full interval instead of trying again at
    // once.
    m_lastCheck = now();
    if (m_env.settings)
        m_env.settings->setNumber(QString(lastCheckKey), m_lastCheck->sinceReference);
    Q_EMIT checkingChanged(false);
    Q_EMIT lastCheckChanged();
    // Sent last, when the flag and the time are already updated: runLoop resumes on it and
    // calculates its next wait from them.
    Q_EMIT checkFinished();
}

void ModelSourceStore::restartLoop()
{
    // A loop that is asleep is not woken; it sees the changed generation when it next runs and
    // ends. The token separately ends a request the old loop has under way.
    ++m_loopGeneration;
    m_loopRunning = false;
    if (const CancelToken old = std::exchange(m_loopCancel, nullptr))
        old->cancel();
    if (!hasEnabledSource())
        return;
    switch (m_autoCheck) {
    case AutoCheck::off:
        return;
    case AutoCheck::launch:
        // Runs to its end whatever the loop does next.
        checkAll();
        return;
    case AutoCheck::hourly:
    case AutoCheck::daily:
        // Each loop gets its own token, so cancelling the old loop cannot touch the new one's
        // requests.
        m_loopCancel = Cancellation::make();
        runLoop(m_loopGeneration, m_loopCancel);
        return;
    }
}

QCoro::Task<> ModelSourceStore::runLoop(quint64 generation, CancelToken cancel)
{
    QPointer<ModelSourceStore> self(this);
    m_loopRunning = true;
    for (;;) {
        // Must come before the generation test, which reads a member. Both run again after every
        // await, since each path leads back here.
        if (!self)
            co_return;
        if (generation != m_loopGeneration)
            co_return;
        // Read anew on each round. Any setting without an interval leaves the loop.
        std::chrono::seconds interval{};
        if (m_autoCheck == AutoCheck::hourly)
            interval = hourlyInterval;
        else if (m_autoCheck == AutoCheck::daily)
            interval = dailyInterval;
        else
            break;
        // No check yet counts as the most distant past: due at once.
        const double wait = m_lastCheck ? m_lastCheck->sinceReference + double(interval.count()) - now().sinceReference
                                        : -1.0;
        // The wait is last check plus interval minus now: a check at 10,000 s with an interval of
        // 3,600 s leaves 1,600 s at 12,000 s. Zero or less means due.
        if (wait <= 0) {
            if (!m_checking)
                co_await checkAll(cancel);
            else
                co_await awaitSignal(this, &ModelSourceStore::checkFinished);
            continue;
        }
        // Rounded up so the timer does not fire just before the check is due. A wait above
        // longestSleep is slept in pieces, and each round compares with the clock again.
        const auto sleep = std::clamp(std::chrono::milliseconds(qint64(std::ceil(wait * 1000.0))),
                                      std::chrono::milliseconds(shortestSleep), std::chrono::milliseconds(longestSleep));
        Timers &timers = m_env.timers ? *m_env.timers : Timers::system();
        co_await ownedSleep(timers, this, sleep);
    }
    // Only the current loop may clear the flag; an outdated one would clear it for its successor.
    if (self && generation == m_loopGeneration)
        m_loopRunning = false;
}

} // namespace kestrel
