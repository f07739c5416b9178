#pragma once

#include "kit/config/modelcatalogsync.h"
#include "kit/config/modelsource.h"
#include "kit/core/date.h"
#include "kit/core/result.h"
#include "kit/core/wakeup.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace kestrel {

class Keychain;
class OpenCodeHttp;
class Settings;
class Timers;

// The user's OpenAI-compatible model sources, the plans their last check found for OpenCode's
// provider blocks, and the flag that OpenCode must restart before it sees a configuration
// change. Bound to the main thread. Sources are stored in the settings without their keys;
// each key lives in the key store under the source's id.
class ModelSourceStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool restartNeeded READ restartNeeded WRITE setRestartNeeded NOTIFY restartNeededChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
    Q_PROPERTY(bool reviewRequested READ reviewRequested WRITE setReviewRequested NOTIFY reviewRequestedChanged)
public:
    enum class AutoCheck { off, launch, hourly, daily };

    struct Environment {
        Settings *settings = nullptr; // nothing is loaded or stored without one
        Keychain *keychain = nullptr; // keys stay in memory only without one
        QString configPath;           // the global opencode.json
        Timers *timers = nullptr;     // the system's when absent
        std::function<Date()> now;    // the wall clock when absent
        OpenCodeHttp *http = nullptr; // the shared session when absent
    };

    static constexpr std::chrono::seconds hourlyInterval{3600};
    static constexpr std::chrono::seconds dailyInterval{86400};
    static constexpr std::chrono::seconds longestSleep{60};
    static constexpr std::chrono::seconds shortestSleep{1};
    static constexpr std::chrono::seconds requestTimeout{15};
    // A listing larger than this is no listing we can use.
    static constexpr qint64 maxListingBytes = 32 * 1024 * 1024;

    static constexpr QLatin1StringView sourcesKey{"modelSources"};
    static constexpr QLatin1StringView autoCheckKey{"modelSources.autoCheck"};
    static constexpr QLatin1StringView lastCheckKey{"modelSources.lastCheck"};
    // Stored entries that could not be read are moved here instead of being overwritten.
    static constexpr QLatin1StringView unreadableKey{"modelSources.unreadable"};
    static constexpr QLatin1StringView keychainService{"model-sources"};

    // A store that keeps nothing: no sources, only the restart flag and hooks.
    ModelSourceStore(QObject *parent = nullptr);
    ModelSourceStore(Environment environment, QObject *parent = nullptr);
    ~ModelSourceStore() override;

    // The process-wide store over the shared settings, key store and the global opencode.json.
    static ModelSourceStore &shared();

    static QLatin1StringView name(AutoCheck value);
    static std::optional<AutoCheck> autoCheckFrom(QStringView raw);

    const QList<ModelSource> &sources() const { return m_sources; }
    const QList<ModelSyncPlan> &pending() const { return m_pending; }
    AutoCheck autoCheck() const { return m_autoCheck; }
    bool checking() const { return m_checking; }
    std::optional<Date> lastCheck() const { return m_lastCheck; }
    std::optional<QString> problem() const { return m_problem; }
    const QString &configPath() const { return m_env.configPath; }
    bool hasEnabledSource() const;
    std::optional<ModelSyncPlan> pendingPlan(const ModelSource &source) const;

    // What was written that OpenCode reads only at start: each page says only what its own
    // writes wait for.
    enum class RestartCause : quint8 { modelList = 1, mcpServers = 2, permissions = 4 };
    // True while changes that OpenCode reads only at start wait for a restart.
    bool restartNeeded() const { return m_restartCauses != 0; }
    bool restartNeededFor(RestartCause cause) const { return (m_restartCauses & quint8(cause)) != 0; }
    // True marks this store's own provider blocks; false clears every cause, as a restart does.
    void setRestartNeeded(bool needed);
    void needRestartFor(RestartCause cause);
    bool reviewRequested() const { return m_reviewRequested; }
    void setReviewRequested(bool requested);

    // Installed by the app at start-up: stops OpenCode, resets its restart count, launches it.
    std::function<void()> restartOpenCode;
    // Installed by the app: how many live turns are not done.
    std::function<int()> activeTurns;

    // Stores the source (trimmed, validated, its provider id unique); the message to show when
    // it was refused or could not be stored.
    std::optional<QString> upsert(ModelSource candidate);
    void remove(const QString &id);
    void setEnabled(const QString &id, bool enabled);
    // Stored, then the loop restarts by the new setting.
    void setAutoCheck(AutoCheck value);

    // Writes every pending plan into opencode.json with a backup, then restarts OpenCode when
    // no turn runs. Failures land in `problem`.
    void apply();

    // Asks every enabled source for its listing and plans its provider block; the plans that
    // change something wait in `pending`. Does nothing while a check runs. Once `cancel` fires,
    // the request under way and those still to come end as cancelled failures, recorded like
    // any other, and the check ends as usual.
    QCoro::Task<> checkAll(CancelToken cancel = {});
    // (Re)starts the checks that happen by themselves, by `autoCheck`.
    void restartLoop();
    bool loopRunning() const { return m_loopRunning; }

    // One endpoint's listing; an error carries the text to show. The session is held weakly: one
    // gone before or during the listing ends it as canceled.
    static QCoro::Task<Result<QList<DiscoveredModel>>> fetch(ModelSource source, QPointer<OpenCodeHttp> session,
                                                              CancelToken cancel = {});

    // Announces that changes were applied and OpenCode restarted.
    void announceApplied() { Q_EMIT applied(); }

    // What every restart through the app does here: the wait is over, OpenCode goes down and
    // up again, and the change is announced.
    void restartNow()
    {
        setRestartNeeded(false);
        if (restartOpenCode)
            restartOpenCode();
        announceApplied();
    }

Q_SIGNALS:
    void restartNeededChanged(bool needed);
    void applied();
    void sourcesChanged();
    void pendingChanged();
    void checkingChanged(bool checking);
    void checkFinished();
    void lastCheckChanged();
    void problemChanged();
    void autoCheckChanged();
    void reviewRequestedChanged(bool requested);

private:
    // A plan and what it was made from, so that apply can plan again when the block in the
    // file changed since the check.
    struct PendingBasis {
        ModelSource source;
        QList<DiscoveredModel> models;
    };

    void load();
    Status<> persist();
    void persistReporting();
    void setProblem(std::optional<QString> problem);
    void setPending(QList<ModelSyncPlan> plans, QList<PendingBasis> bases);
    void dropPending(const QString &providerID);
    void finishCheck();
    void restartIfIdle();
    ModelSource *find(const QString &id);
    Date now() const;
    QCoro::Task<> runLoop(quint64 generation, CancelToken cancel);

    Environment m_env;
    QList<ModelSource> m_sources;
    QList<ModelSyncPlan> m_pending;
    QList<PendingBasis> m_pendingBasis; // one per pending plan, in the same order
    AutoCheck m_autoCheck = AutoCheck::launch;
    bool m_checking = false;
    std::optional<Date> m_lastCheck;
    std::optional<QString> m_problem;
    quint8 m_restartCauses = 0;
    bool m_reviewRequested = false;
    quint64 m_loopGeneration = 0;
    // Fired when a new loop supersedes the running one: its check stops asking.
    CancelToken m_loopCancel;
    bool m_loopRunning = false;
    QSet<QString> m_keyUnreadable; // ids whose stored key could not be read, so is never deleted
};

} // namespace kestrel
