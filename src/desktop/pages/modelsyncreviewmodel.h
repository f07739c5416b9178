#pragma once

#include "desktop/pages/localmodelsources.h"
#include "desktop/style/designcolors.h"

#include <QObject>
#include <QPointer>
#include <QSet>

#include <optional>

namespace kestrel {

// The sheet that shows what the pending plans would change in opencode.json, one card a plan,
// and applies them or puts them off. A key in a block's preview is masked; the file gets it.
class ModelSyncReviewModel : public QObject {
    Q_OBJECT
public:
    static constexpr QStringView title = u"Update opencode.json?";
    static constexpr QStringView intro =
        u"Each provider block below is replaced whole. Everything else in the file stays as it is.";
    static constexpr QStringView showBlock = u"Show the block as it will be written";
    static constexpr QStringView runningFooter =
        u"A turn is running: the file is written now, OpenCode restarts when you say so.";
    static constexpr QStringView idleFooter = u"Backup kept as opencode.json.bak-kestrel.";
    static constexpr QStringView keyMask = u"••••••••";

    struct Row {
        QString main;
        QString details; // joined with "; ", empty when none
        bool operator==(const Row &) const = default;
    };

    struct Section {
        QString title;
        AdaptiveColor color;
        QList<Row> rows;
        bool operator==(const Section &) const = default;
    };

    struct Card {
        QString providerID;
        bool isNewProvider = false;
        QString modelsAfter; // "12 models after"
        QList<Section> sections;
        std::optional<QString> unchanged; // "3 unchanged"
        bool showingJSON = false;
        QString preview; // the block as written, its key masked
    };

    explicit ModelSyncReviewModel(LocalModelSources &store, QObject *parent = nullptr);

    static Card card(const ModelSyncPlan &plan, bool showingJSON);
    // The block's text with the string under "options"/"apiKey" replaced by the mask; the
    // placeholder "none" is no secret and stays readable.
    static QString maskedPreview(const QByteArray &after);

    QList<Card> cards() const;
    QString footer() const;
    bool canApply() const;
    // Why the last apply did not go through, while the sheet stays open.
    const std::optional<QString> &failure() const { return m_failure; }

    void setShowingJSON(const QString &providerID, bool open);
    // Writes the plans. The sheet closes once they are written; when they could not be, the
    // plans stay and the sheet stays open saying why.
    void apply();
    // "Not Now": the plans stay pending.
    void putOff();

Q_SIGNALS:
    void changed();
    void finished();

private:
    QPointer<LocalModelSources> m_store;
    QSet<QString> m_showingJSON;
    std::optional<QString> m_failure;
};

} // namespace kestrel
