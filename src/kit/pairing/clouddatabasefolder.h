#pragma once

#include "kit/pairing/clouddatabase.h"

namespace kestrel {

// A cloud database kept as one JSON file per record in a local folder, each written
// atomically. It stands in for the account's cloud where there is none, and in tests.
class FolderCloudDatabase final : public CloudDatabase {
public:
    // Records and files larger than this are refused.
    static constexpr qint64 maxRecordBytes = 1024 * 1024;

    explicit FolderCloudDatabase(QString folder);

    // $XDG_DATA_HOME/kestrel/cloud/private
    static QString defaultFolder();
    // The process-wide private database, in the default folder.
    static FolderCloudDatabase &shared();

    const QString &folder() const { return m_folder; }

    QCoro::Task<CloudResult<CloudRecord>> fetch(QString name) override;
    QCoro::Task<CloudResult<CloudRecord>> save(CloudRecord record) override;
    QCoro::Task<CloudResult<Ok>> remove(QString name) override;

    // Synchronous forms of the three operations.
    CloudResult<CloudRecord> fetchNow(const QString &name) const;
    CloudResult<CloudRecord> saveNow(CloudRecord record);
    CloudResult<Ok> removeNow(const QString &name);

    // The names of the stored records, sorted.
    QStringList names() const;

    // Only letters, digits, ".", "_" and "-", not starting with "."; at most 255 characters.
    static bool isValidName(QStringView name);

    static QByteArray encode(const CloudRecord &record);
    static Result<CloudRecord> decode(const QByteArray &bytes);

private:
    QString pathOf(const QString &name) const;

    QString m_folder;
};

} // namespace kestrel
