// The one publisher of a device's candidates: saves that overlap become one further save.
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingcloud.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/candidates.h"
#include "support/logcapture.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <coroutine>
#include <deque>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// A folder database whose saves wait until the test lets them through, failing when told to.
class GatedCloud final : public CloudDatabase {
public:
    explicit GatedCloud(const QString &path) : folder(path) {}

    QCoro::Task<CloudResult<CloudRecord>> fetch(QString name) override { co_return folder.fetchNow(name); }
    QCoro::Task<CloudResult<CloudRecord>> save(CloudRecord record) override
    {
        // Noted before the wait, so savesOf() counts attempts, including those still held and
        // those that later fail.
        saved.append(record);
        co_await Gate{this};
        // Read after the wait, so what counts is the flag when the save is released, not when it
        // was asked for.
        if (failing)
            co_return CloudError{CloudError::Code::failed, u"the cloud is unreachable"_s, std::nullopt};
        co_return folder.saveNow(std::move(record));
    }
    QCoro::Task<CloudResult<Ok>> remove(QString name) override { co_return folder.removeNow(name); }
    QCoro::Task<CloudResult<CloudAccountStatus>> accountStatus() override { co_return folder.accountStatusNow(); }
    QCoro::Task<CloudResult<Ok>> modifySubscriptions(QList<CloudSubscription> save, QStringList remove) override
    {
        co_return folder.modifySubscriptionsNow(save, remove);
    }

    // Lets every waiting save through, and those they lead to, until none waits.
    void releaseAll()
    {
        while (!held.empty()) {
            // The handle leaves the queue before it runs, because resuming it may start the
            // publisher's next save, which queues another handle. The loop then releases that one
            // too.
            const auto next = held.front();
            held.pop_front();
            next.resume();
            QCoreApplication::processEvents();
        }
    }

    QList<CloudRecord> savesOf(const QString &name) const
    {
        QList<CloudRecord> out;
        for (const CloudRecord &record : saved) {
            if (record.name == name)
                out.append(record);
        }
        return out;
    }

    FolderCloudDatabase folder;
    QList<CloudRecord> saved;
    std::deque<std::coroutine_handle<>> held;
    bool failing = false;

private:
    // Suspends each time, since await_ready() is false, and puts the coroutine's handle in the
    // queue. Control goes back to the caller, so a test can act while the save is still open.
    struct Gate {
        GatedCloud *cloud;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const { cloud->held.push_back(handle); }
        void await_resume() const noexcept {}
    };
};

class CandidatePublisherTest : public ::testing::Test {
protected:
    // The lambda captures nothing and takes its data as parameters, because a coroutine's captures
    // die with the temporary lambda. The database's fetch answers without suspending, so the slot
    // can be filled before the return. A missing record or a failed fetch gives nullopt.
    std::optional<PeerRecord> published()
    {
        std::optional<PeerRecord> out;
        [](const PairingCloud &c, QString name, auto &slot) -> QCoro::Task<> {
            auto fetched = co_await c.fetch(name);
            if (fetched && *fetched)
                slot = **fetched;
        }(pairing, PairingCloud::deviceRecordName(u"DEVICE"_s), out);
        return out;
    }

    // The order matters: members are built from those above them, and destruction runs the other
    // way, so the publisher goes first and the folder last.
    QTemporaryDir dir;
    Settings settings{dir.filePath(u"settings.ini"_s)};
    MemoryKeychain keychain;
    DeviceIdentity identity{keychain};
    PairingStore store{settings, identity};
    GatedCloud cloud{dir.filePath(u"cloud"_s)};
    PairingCloud pairing{cloud, u"DEVICE"_s};
    CandidatePublisher publisher{store, u"Desk"_s};
};

TEST_F(CandidatePublisherTest, ABurstDuringASaveBecomesOneMoreSaveWithTheLatestListAndAnyConnectRequest)
{
    publisher.publish({u"10.0.0.1:1"_s}, false, pairing);
    ASSERT_EQ(cloud.held.size(), 1u);
    publisher.publish({u"10.0.0.2:2"_s}, true, pairing);
    publisher.publish({u"10.0.0.3:3"_s}, false, pairing);
    publisher.publish({u"10.0.0.4:4"_s}, false, pairing);
    EXPECT_EQ(publisher.publications(), 1);
    EXPECT_EQ(cloud.held.size(), 1u);

    cloud.releaseAll();
    EXPECT_EQ(publisher.publications(), 2);
    const QString record = PairingCloud::deviceRecordName(u"DEVICE"_s);
    EXPECT_EQ(cloud.savesOf(record).size(), 2);
    const auto stored = published();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->endpoints, QStringList{u"10.0.0.4:4"_s});
    EXPECT_TRUE(stored->connectRequestedAt.has_value());
    EXPECT_EQ(stored->deviceName, u"Desk"_s);

    // Idle again: the next request saves at once, and alone.
    publisher.publish({}, false, pairing);
    EXPECT_EQ(publisher.publications(), 3);
    cloud.releaseAll();
    EXPECT_EQ(cloud.savesOf(record).size(), 3);
    // An empty list is published like any other and replaces the earlier endpoints.
    EXPECT_EQ(published()->endpoints, QStringList{});
}

TEST_F(CandidatePublisherTest, AFailedSaveIsLoggedAndNeitherDropsWhatWasQueuedNorBlocksTheNext)
{
    LogCapture log;
    cloud.failing = true;
    publisher.publish({u"10.0.0.1:1"_s}, false, pairing);
    publisher.publish({u"10.0.0.2:2"_s}, false, pairing);
    cloud.releaseAll();
    EXPECT_EQ(publisher.publications(), 2);
    // Two messages: one for the held save and one for the queued save that followed it despite the
    // failure.
    EXPECT_EQ(log.messages(u"kestrel.punch"_s).filter(u"publishing candidates failed: the cloud is unreachable"_s).size(), 2);

    cloud.failing = false;
    publisher.publish({u"10.0.0.3:3"_s}, false, pairing);
    // Counted before the release: after two failures the publisher is idle again and starts this
    // save at once.
    EXPECT_EQ(publisher.publications(), 3);
    cloud.releaseAll();
    ASSERT_TRUE(published());
    EXPECT_EQ(published()->endpoints, QStringList{u"10.0.0.3:3"_s});
    EXPECT_TRUE(log.contains(u"published candidates: 10.0.0.3:3"_s));
}

} // namespace
} // namespace kestrel::test
