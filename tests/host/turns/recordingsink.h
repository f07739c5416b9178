/*
 * Provides in-memory recorders for turn tests: a sink that keeps the events it is sent, and a
 * cloud database that logs saves while a folder database does the actual work. The cloud's
 * coroutines contain no co_await, so each call has done its work by the time it returns its task.
 */
#pragma once

#include "host/turns/turnsink.h"
#include "kit/pairing/clouddatabasefolder.h"

#include <QObject>
#include <QTemporaryDir>

namespace kestrel::test {

// A receiver that keeps what it was sent.
class RecordingSink : public QObject, public TurnSink {
public:
    void send(const Wire::Event &event) override { events.append(event); }
    QStringList kinds() const
    {
        QStringList out;
        for (const auto &e : events)
            out.append(e.kind);
        return out;
    }
    QList<Wire::Event> events;
};

// A folder database in a temporary folder that also remembers every record saved to it.
class RecordingCloud final : public CloudDatabase {
public:
    RecordingCloud() : folder(dir.path() + QStringLiteral("/cloud")) {}

    QCoro::Task<CloudResult<CloudRecord>> fetch(QString name) override { co_return folder.fetchNow(name); }
    QCoro::Task<CloudResult<CloudRecord>> save(CloudRecord record) override
    {
        // Logged before the record is moved into the folder, and therefore also when the folder
        // refuses the save.
        saved.append(record);
        co_return folder.saveNow(std::move(record));
    }
    QCoro::Task<CloudResult<Ok>> remove(QString name) override { co_return folder.removeNow(name); }
    QCoro::Task<CloudResult<CloudAccountStatus>> accountStatus() override { co_return folder.accountStatusNow(); }
    QCoro::Task<CloudResult<Ok>> modifySubscriptions(QList<CloudSubscription> save, QStringList remove) override
    {
        co_return folder.modifySubscriptionsNow(save, remove);
    }

    // Must stay declared before folder, whose path is taken from it during construction; it is
    // also destroyed after folder.
    QTemporaryDir dir;
    FolderCloudDatabase folder;
    QList<CloudRecord> saved;
};

} // namespace kestrel::test
