#pragma once

#include "kit/config/modelcatalogsync.h"
#include "kit/config/modellisting.h"
#include "kit/config/modelsource.h"
#include "kit/core/date.h"
#include "kit/core/result.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kestrel {

// This machine's own model sources as the model sources page sees them: the store's published
// fields and the operations the page, its editor and the review sheet call. The page never
// reaches them over a link, whichever Mac the workspace targets. The start-up wiring hands in
// the real store; tests bring a fake.
class LocalModelSources : public QObject {
    Q_OBJECT
public:
    enum class AutoCheck { off, launch, hourly, daily };

    using QObject::QObject;

    virtual const QList<ModelSource> &sources() const = 0;
    virtual AutoCheck autoCheck() const = 0;
    virtual bool checking() const = 0;
    virtual const QList<ModelSyncPlan> &pending() const = 0;
    virtual std::optional<Date> lastCheck() const = 0;
    virtual bool restartNeeded() const = 0;
    virtual std::optional<QString> problem() const = 0;
    virtual bool reviewRequested() const = 0;
    virtual QString configPath() const = 0;
    // How many live turns are not done: the review sheet's footer.
    virtual int activeTurns() const = 0;

    bool hasEnabledSource() const;
    // The first pending plan for the source's provider id.
    std::optional<ModelSyncPlan> pendingPlan(const ModelSource &source) const;

    // Stored, and the check loop restarted by the new setting.
    virtual void setAutoCheck(AutoCheck value) = 0;
    virtual void setReviewRequested(bool requested) = 0;
    virtual void setEnabled(const QString &id, bool enabled) = 0;
    virtual void remove(const QString &id) = 0;
    // Nothing when stored, else the message to show.
    virtual std::optional<QString> upsert(const ModelSource &candidate) = 0;
    // Writes the pending plans; a failure lands in `problem` and the plans stay.
    virtual void apply() = 0;
    virtual QCoro::Task<> checkAll() = 0;
    // The page's own restart: the flag goes down, OpenCode restarts (when it can) and the
    // change is announced, with no question asked.
    virtual void restartOpenCode() = 0;
    // One endpoint's listing, for a source that need not be stored.
    virtual QCoro::Task<Result<QList<DiscoveredModel>>> fetch(ModelSource source) = 0;

Q_SIGNALS:
    // After any published field changed.
    void changed();
};

} // namespace kestrel
