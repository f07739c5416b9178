#pragma once

#include "desktop/pages/localmodelsources.h"
#include "desktop/style/designcolors.h"

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTimeZone>

#include <optional>

namespace kestrel {

// The model sources page: its banners, rows, check settings and footer, and which sheet or
// confirmation is open. It always shows this machine's own sources and changes them only
// through the store.
class ModelSourcesModel : public QObject {
    Q_OBJECT
public:
    static constexpr QStringView title = u"Model sources";
    static constexpr QStringView intro =
        u"Local OpenAI-style endpoints this Mac keeps OpenCode's model list in step with: context windows, output "
        u"limits, and which models take images. Changes are shown to you before anything is written.";
    static constexpr QStringView reviewText = u"Review what would change in opencode.json before it is written.";
    static constexpr QStringView restartTitle = u"Restart OpenCode to use the new model list";
    static constexpr QStringView restartText =
        u"The config was written, but OpenCode only reads it at startup and a turn was still running. Restarting now "
        u"interrupts any turn in progress.";
    static constexpr QStringView emptyTitle = u"No sources yet";
    static constexpr QStringView emptyText =
        u"Add the base URL of a vLLM, llama.cpp, LM Studio, or proxy endpoint. Its /models listing becomes the "
        u"provider's model list in OpenCode's config.";
    static constexpr QStringView removeMessage =
        u"The Mac stops checking this endpoint. Its provider block stays in opencode.json until you remove it there.";

    struct Status {
        QString text;
        AdaptiveColor color;
        std::optional<QString> symbol;
        bool operator==(const Status &) const = default;
    };

    struct Row {
        QString id;
        QString displayName; // the name, or the provider id when it has none
        QString providerID;
        QString baseURL;
        bool enabled = true;
        Status status;
        bool canCheck = false; // the row's "Check Now"
    };

    struct AutoCheckOption {
        QString title;
        LocalModelSources::AutoCheck value;
    };

    // The editor sheet's target: a new source, or the one being edited.
    struct EditorTarget {
        std::optional<ModelSource> source;
        QString identity() const;
    };

    struct Options {
        QLocale locale;
        QTimeZone zone = QTimeZone::systemTimeZone();
    };

    explicit ModelSourcesModel(LocalModelSources &store, QObject *parent = nullptr);
    ModelSourcesModel(LocalModelSources &store, Options options, QObject *parent = nullptr);

    LocalModelSources *store() const { return m_store; }

    // "Model changes ready: 3 new, 1 removed", or "Provider settings changed".
    static QString reviewSummary(const QList<ModelSyncPlan> &pending);
    // A date as the page shows it: abbreviated date, short time.
    static QString dateText(Date date, const QLocale &locale, const QTimeZone &zone);
    static Status rowStatus(const ModelSource &source, const std::optional<ModelSyncPlan> &plan, const QLocale &locale,
                            const QTimeZone &zone);
    static QList<AutoCheckOption> autoCheckOptions();

    std::optional<QString> reviewBanner() const; // the headline, while plans wait
    bool showsRestartBanner() const;
    std::optional<QString> problemLine() const;
    QList<Row> rows() const;
    bool checking() const;
    QString checkTitle() const; // "Check Now" or "Checking…"
    bool canCheck() const;      // the check settings' button
    LocalModelSources::AutoCheck autoCheck() const;
    std::optional<QString> lastCheckedLine() const;
    QString writesToLine() const;
    QStringList overrideWarnings() const; // one a jsonc file beside opencode.json

    // The page came into view: a review the status menu asked for opens now.
    void appeared();
    void disappeared();

    void setAutoCheck(LocalModelSources::AutoCheck value);
    void setEnabled(const QString &id, bool enabled);
    // Checks every enabled source, whichever control asked.
    void checkNow();
    void restart();

    const std::optional<EditorTarget> &editor() const { return m_editor; }
    void addSource();
    void edit(const QString &id);
    void closeEditor();

    bool reviewing() const { return m_reviewing; }
    void review();
    void closeReview();

    const std::optional<ModelSource> &pendingDelete() const { return m_pendingDelete; }
    void askToRemove(const QString &id);
    // Remove "Home GPU"?
    QString removeTitle() const;
    void confirmRemove();
    void dismissRemove();

Q_SIGNALS:
    void changed();

private:
    std::optional<ModelSource> source(const QString &id) const;
    void followReviewRequest();
    void storeChanged();

    QPointer<LocalModelSources> m_store;
    Options m_options;
    bool m_shown = false;
    std::optional<EditorTarget> m_editor;
    bool m_reviewing = false;
    std::optional<ModelSource> m_pendingDelete;
};

} // namespace kestrel
