#pragma once

#include "desktop/pages/localmodelsources.h"

#include <QPointer>

namespace kestrel {

class McpRegistry;
class ModelSourceStore;
class OpenCodeHttp;

// This machine's model source store as the model sources page sees it.
class ModelSourcesAdapter final : public LocalModelSources {
    Q_OBJECT
public:
    // `http` carries the editor's endpoint tests (the shared session when null); the page's
    // restart also lets `mcp` show the servers it hid until OpenCode restarts.
    explicit ModelSourcesAdapter(ModelSourceStore &store, McpRegistry *mcp = nullptr, OpenCodeHttp *http = nullptr,
                                 QObject *parent = nullptr);

    const QList<ModelSource> &sources() const override;
    AutoCheck autoCheck() const override;
    bool checking() const override;
    const QList<ModelSyncPlan> &pending() const override;
    std::optional<Date> lastCheck() const override;
    bool restartNeeded() const override;
    std::optional<QString> problem() const override;
    bool reviewRequested() const override;
    QString configPath() const override;
    int activeTurns() const override;

    void setAutoCheck(AutoCheck value) override;
    void setReviewRequested(bool requested) override;
    void setEnabled(const QString &id, bool enabled) override;
    void remove(const QString &id) override;
    std::optional<QString> upsert(const ModelSource &candidate) override;
    void apply() override;
    QCoro::Task<> checkAll() override;
    void restartOpenCode() override;
    QCoro::Task<Result<QList<DiscoveredModel>>> fetch(ModelSource source) override;

private:
    ModelSourceStore &m_store;
    McpRegistry *m_mcp;
    QPointer<OpenCodeHttp> m_http;
};

} // namespace kestrel
