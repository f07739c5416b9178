/*
 * Keeps a page's model sources in plain public fields that the getters hand straight out. A test
 * either writes the fields and calls publish(), or lets the page call the operations, which record
 * their arguments or count the call; those that change state emit changed() themselves. Scripted
 * answers stay in force until the test resets them.
 */
#pragma once

// Only for targets that link the desktop.
#include "desktop/pages/localmodelsources.h"

#include <functional>
#include <utility>

namespace kestrel::test {

// This machine's model sources as a test sets them: fields written directly (publish() tells
// the page), operations recorded, and the answers of upsert, apply and fetch scriptable.
class FakeModelSources final : public LocalModelSources {
public:
    using Fetcher = std::function<QCoro::Task<Result<QList<DiscoveredModel>>>(ModelSource)>;

    const QList<ModelSource> &sources() const override { return list; }
    AutoCheck autoCheck() const override { return check; }
    bool checking() const override { return isChecking; }
    const QList<ModelSyncPlan> &pending() const override { return plans; }
    std::optional<Date> lastCheck() const override { return last; }
    bool restartNeeded() const override { return restart; }
    std::optional<QString> problem() const override { return failure; }
    bool reviewRequested() const override { return review; }
    QString configPath() const override { return path; }
    int activeTurns() const override { return turns; }

    void setAutoCheck(AutoCheck value) override
    {
        check = value;
        autoChecks.append(value);
        publish();
    }
    void setReviewRequested(bool requested) override
    {
        // Setting the same value again emits nothing, unlike setAutoCheck(), which records and
        // publishes each call.
        if (review == requested)
            return;
        review = requested;
        publish();
    }
    void setEnabled(const QString &id, bool enabled) override
    {
        // Recorded even when no source has this id, so a test can check the call apart from its
        // effect.
        switched.append({id, enabled});
        for (ModelSource &source : list) {
            if (source.id == id)
                source.enabled = enabled;
        }
        publish();
    }
    void remove(const QString &id) override
    {
        removed.append(id);
        list.removeIf([&](const ModelSource &source) { return source.id == id; });
        publish();
    }
    // Judged as the record judges itself once trimmed; a refusal set by the test wins.
    std::optional<QString> upsert(const ModelSource &candidate) override
    {
        // Recorded as passed in, before trimming and before any refusal, so refused candidates are
        // in the list as well.
        upserts.append(candidate);
        if (refuseUpsert)
            return refuseUpsert;
        ModelSource trimmed = candidate;
        trimmed.providerID = trimmedText(trimmed.providerID);
        trimmed.baseURL = trimmedText(trimmed.baseURL);
        if (auto message = trimmed.validate())
            return message;
        // A replaced source moves to the end: saving b in a, b, c gives a, c, b. A refusal returns
        // earlier, leaving the list alone and emitting nothing.
        list.removeIf([&](const ModelSource &source) { return source.id == trimmed.id; });
        list.append(trimmed);
        publish();
        return std::nullopt;
    }
    void apply() override
    {
        ++applies;
        // A failed apply can be repeated because the plans remain; the next success clears both
        // them and the reported problem.
        if (applyFailure) {
            failure = applyFailure;
        } else {
            plans.clear();
            failure.reset();
        }
        publish();
    }
    QCoro::Task<> checkAll() override
    {
        // Only counts the call: isChecking and last stay as the test set them, and nothing is
        // published.
        ++checks;
        co_return;
    }
    void restartOpenCode() override
    {
        ++restarts;
        restart = false;
        publish();
    }
    // The source is taken by value, so the coroutine owns it while suspended in the fetcher.
    QCoro::Task<Result<QList<DiscoveredModel>>> fetch(ModelSource source) override
    {
        fetched.append(source);
        if (!fetcher)
            co_return makeError(QStringLiteral("No endpoint in this test."));
        co_return co_await fetcher(std::move(source));
    }

    // Needed after writing fields directly, as plain assignment emits no signal.
    void publish() { Q_EMIT changed(); }

    QList<ModelSource> list;
    AutoCheck check = AutoCheck::launch;
    bool isChecking = false;
    QList<ModelSyncPlan> plans;
    std::optional<Date> last;
    bool restart = false;
    std::optional<QString> failure;
    bool review = false;
    QString path = QStringLiteral("/home/me/.config/opencode/opencode.json");
    int turns = 0;

    std::optional<QString> refuseUpsert;
    std::optional<QString> applyFailure; // apply keeps the plans and reports this
    Fetcher fetcher;

    QList<AutoCheck> autoChecks;
    QList<std::pair<QString, bool>> switched;
    QStringList removed;
    QList<ModelSource> upserts;
    QList<ModelSource> fetched;
    int applies = 0;
    int checks = 0;
    int restarts = 0;
};

} // namespace kestrel::test
