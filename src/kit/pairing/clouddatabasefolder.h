#pragma once

#include "kit/pairing/clouddatabase.h"

#include <QLatin1StringView>

namespace kestrel {

class Settings;

// A cloud database kept as one JSON file per record in a folder, each written atomically
// and replaced only under a lock file while its change tag is still current, so several
// processes (or machines sharing the folder through a synced folder) can use it at once.
// It stands in for the account's cloud.
//
// Beside the records: `subscriptions/<subscriber>/<id>.json` holds each subscriber's
// standing queries, and `inbox/<subscriber>.jsonl` the notifications waiting for it, one
// JSON object a line, appended when a matching record is created.
class FolderCloudDatabase final : public CloudDatabase {
public:
    // Records and files larger than this are refused.
    static constexpr qint64 maxRecordBytes = 1024 * 1024;
    // An inbox nobody empties stops growing here; later notifications are dropped.
    static constexpr qint64 maxInboxBytes = 1024 * 1024;
    static constexpr int maxSubscriptions = 64; // per subscriber

    // Settings: the folder, and the account status ("available" when unset; "noAccount",
    // "restricted", "couldNotDetermine", "temporarilyUnavailable").
    static constexpr QLatin1StringView folderKey{"CloudFolder"};
    static constexpr QLatin1StringView accountStatusKey{"CloudAccountStatus"};

    struct Options {
        // Where the account status is read on every call; none means an account is there.
        const Settings *settings = nullptr;
        // Whose subscriptions modifySubscriptions changes and whose inbox takeInbox reads.
        QString subscriber;
    };

    explicit FolderCloudDatabase(QString folder);
    FolderCloudDatabase(QString folder, Options options);

    // $XDG_DATA_HOME/kestrel/cloud/private
    static QString defaultFolder();
    // The folder setting, else the default folder.
    static QString configuredFolder(const Settings &settings);
    // The process-wide private database: the configured folder, this device's subscriptions.
    static FolderCloudDatabase &shared();

    const QString &folder() const { return m_folder; }
    const QString &subscriber() const { return m_options.subscriber; }

    QCoro::Task<CloudResult<CloudRecord>> fetch(QString name) override;
    QCoro::Task<CloudResult<CloudRecord>> save(CloudRecord record) override;
    QCoro::Task<CloudResult<Ok>> remove(QString name) override;
    QCoro::Task<CloudResult<CloudAccountStatus>> accountStatus() override;
    QCoro::Task<CloudResult<Ok>> modifySubscriptions(QList<CloudSubscription> save, QStringList remove) override;

    // Synchronous forms of the operations.
    CloudResult<CloudRecord> fetchNow(const QString &name) const;
    CloudResult<CloudRecord> saveNow(CloudRecord record);
    CloudResult<Ok> removeNow(const QString &name);
    CloudAccountStatus accountStatusNow() const;
    CloudResult<Ok> modifySubscriptionsNow(const QList<CloudSubscription> &save, const QStringList &remove);

    // Removes the temporaries interrupted writes left beside the records and subscriptions;
    // returns how many.
    int removeStrayTemporaries() const;

    // The names of the stored records, sorted.
    QStringList names() const;
    // This subscriber's subscriptions, by id.
    QList<CloudSubscription> subscriptions() const;

    // This subscriber's inbox file, and its notifications in arrival order; taking them
    // empties the inbox, so each is delivered once.
    QString inboxPath() const;
    QList<CloudNotification> takeInbox();

    // Only letters, digits, ".", "_" and "-", not starting with "."; at most 255 characters.
    static bool isValidName(QStringView name);

    static QByteArray encode(const CloudRecord &record);
    static Result<CloudRecord> decode(const QByteArray &bytes);

private:
    QString pathOf(const QString &name) const;
    QString lockPath(const QString &name) const;
    std::optional<CloudError> unavailable() const;
    CloudResult<CloudRecord> readRecord(const QString &name) const;
    void notifySubscribers(const CloudRecord &created);

    QString m_folder;
    Options m_options;
};

} // namespace kestrel
