/*
 * Follows attention records from a publishing Mac to a subscribed phone through one shared folder.
 * publish() saves a record, the phone's subscriptions turn its creation into an inbox
 * notification, and FolderCloudInbox emits that as a payload. From the payload info() reads the
 * record back, while consume() reads and deletes it. Subscribing has to come before publishing,
 * since a record saved earlier notifies nobody. The inbox polls on manual timers, so a poll
 * happens only when a test advances them.
 */
#include "kit/pairing/attention.h"
#include "kit/pairing/cloudinbox.h"
#include "kit/pairing/clouddatabasefolder.h"

#include "support/await.h"
#include "support/logcapture.h"
#include "support/manualtimers.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

// A Mac that publishes and a phone that subscribes, over one shared folder.
class AttentionTest : public ::testing::Test {
protected:
    // Reduces each stored record to "kind/sessionID", with "?" and "-" for absent values: a missed
    // record without a session reads "missed/-". Sorting makes the result independent of record
    // names.
    QStringList kinds()
    {
        QStringList out;
        for (const QString &name : mac.names())
            out.append(mac.fetchNow(name)->text(u"kind"_s).value_or(u"?"_s) + u"/"_s +
                       mac.fetchNow(name)->text(u"sessionID"_s).value_or(u"-"_s));
        out.sort();
        return out;
    }

    // Declared first, so the folder exists before the databases are built on its path and is
    // removed after they are gone.
    QTemporaryDir dir;
    FolderCloudDatabase mac{dir.path(), {nullptr, u"MAC"_s}};
    FolderCloudDatabase phone{dir.path(), {nullptr, u"PHONE"_s}};
    Attention publisher{mac};
    Attention receiver{phone};
};

TEST_F(AttentionTest, EachSessionKeepsItsOwnLastRecord)
{
    publisher.publish(u"permission"_s, u"s1"_s, u"/a"_s, u"per_1"_s);
    publisher.publish(u"done"_s, u"s2"_s, u"/b"_s, std::nullopt);
    EXPECT_EQ(kinds(), (QStringList{u"done/s2"_s, u"permission/s1"_s}))
        << "another turn's end leaves the waiting permission alone";

    // The same session replaces its own record, so s1's permission gives way to this question.
    // Without a session the path tells records apart: three "missed" publishes for /a, /b and /a
    // leave two records.
    publisher.publish(u"question"_s, u"s1"_s, u"/a"_s, std::nullopt);
    publisher.publish(u"missed"_s, std::nullopt, u"/a"_s, std::nullopt);
    publisher.publish(u"missed"_s, std::nullopt, u"/b"_s, std::nullopt);
    publisher.publish(u"missed"_s, std::nullopt, u"/a"_s, std::nullopt);
    EXPECT_EQ(kinds(), (QStringList{u"done/s2"_s, u"missed/-"_s, u"missed/-"_s, u"question/s1"_s}));
}

TEST_F(AttentionTest, PublishingLogsTheKindOrTheFailure)
{
    test::LogCapture log;
    publisher.publish(u"done"_s, u"s"_s, std::nullopt, std::nullopt);
    FolderCloudDatabase broken(dir.path() + u"/file-not-folder"_s);
    // A plain file at the path where the database expects its folder makes the save fail. Opening
    // it for writing is what creates it.
    QFile blocker(broken.folder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    Attention failing(broken);
    failing.publish(u"failed"_s, u"s"_s, std::nullopt, std::nullopt);
    const QStringList lines = log.messages(u"kestrel.attention"_s);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], u"published attention: done"_s);
    EXPECT_TRUE(lines[1].startsWith(u"attention publish failed: "_s)) << qPrintable(lines[1]);
}

TEST_F(AttentionTest, ThePhoneIsNotifiedOfNewRecordsAndConsumesThem)
{
    // Plants the legacy subscription so that subscribe() has something to clear away: the list
    // checked below holds only the two current ones.
    ASSERT_TRUE(phone.modifySubscriptionsNow({CloudSubscription{Attention::legacySubscriptionID, u"Attention"_s,
                                                                u"kind"_s, {}, {}, {}}},
                                             {}));
    QCoro::waitFor(receiver.subscribe(true));
    QStringList ids;
    for (const auto &s : phone.subscriptions())
        ids.append(s.id);
    EXPECT_EQ(ids, (QStringList{Attention::otherSubscriptionID, Attention::permissionSubscriptionID}));
    EXPECT_TRUE(mac.names().isEmpty()) << "the seed record is gone again";

    test::ManualTimers timers;
    FolderCloudInbox inbox(phone, timers);
    QSignalSpy received(&inbox, &FolderCloudInbox::notificationReceived);
    inbox.start();
    EXPECT_EQ(received.size(), 0) << "the seed was saved before any subscription existed";

    publisher.publish(u"permission"_s, u"s1"_s, u"/a"_s, u"per_1"_s);
    publisher.publish(u"done"_s, u"s2"_s, u"/b"_s, std::nullopt);
    // Moving the manual clock runs the poll within this call, so both notifications can be counted
    // without waiting.
    timers.advance(2s);
    ASSERT_EQ(received.size(), 2);
    const auto first = CloudNotification::fromPayload(received[0][0].toJsonObject());
    const auto second = CloudNotification::fromPayload(received[1][0].toJsonObject());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->info, (CloudNotificationInfo{Attention::permissionText, u"default"_s,
                                                  Attention::permissionCategory, true}));
    EXPECT_EQ(second->info.category, Attention::attentionCategory);
    EXPECT_EQ(second->info.alertBody, u"Your coding agent needs attention."_s);
    // QFileInfo gives size 0 for a missing file too, so an emptied inbox and a deleted one both
    // pass.
    EXPECT_TRUE(QFileInfo(phone.inboxPath()).size() == 0) << "delivered notifications leave the inbox";
    EXPECT_TRUE(mac.takeInbox().isEmpty()) << "the publisher holds no subscription";

    // info() leaves the record in place, so two are still stored afterwards; only consume()
    // deletes.
    EXPECT_EQ(test::await(receiver.info(received[0][0].toJsonObject())),
              (Attention::Info{u"permission"_s, u"s1"_s, u"/a"_s, u"per_1"_s}));
    EXPECT_EQ(mac.names().size(), 2);
    EXPECT_EQ(test::await(receiver.consume(received[1][0].toJsonObject())),
              (Attention::Info{u"done"_s, u"s2"_s, u"/b"_s, std::nullopt}));
    EXPECT_EQ(mac.names().size(), 1) << "a consumed record is deleted";
    EXPECT_FALSE(test::await(receiver.consume(received[1][0].toJsonObject()))) << "and cannot be read twice";

    // Saving an existing record again is no creation and notifies nobody.
    auto record = mac.fetchNow(mac.names().first());
    // The fetched copy carries the stored change tag, so this save is accepted as an update and
    // not refused as a conflict.
    ASSERT_TRUE(mac.saveNow(*record));
    EXPECT_TRUE(phone.takeInbox().isEmpty());
}

TEST_F(AttentionTest, TheInboxWatcherDeliversWithoutWaitingForThePoll)
{
    QCoro::waitFor(receiver.subscribe(false));
    test::ManualTimers timers; // never advanced: only the file watcher can deliver
    FolderCloudInbox inbox(phone, timers);
    QSignalSpy received(&inbox, &FolderCloudInbox::notificationReceived);
    inbox.start();
    publisher.publish(u"question"_s, u"s"_s, u"/a"_s, std::nullopt);
    // QSignalSpy::wait() runs the event loop, which the file watcher needs to report the change,
    // and gives up after 5 seconds.
    ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(CloudNotification::fromPayload(received[0][0].toJsonObject())->subscriptionID,
              Attention::otherSubscriptionID);
}

TEST_F(AttentionTest, DecodingFallsBackAsThePhoneExpects)
{
    // Builds a record in memory with no change tag; decode() looks at the record alone, so no
    // database is involved.
    const auto record = [](QMap<QString, CloudValue> fields) {
        return CloudRecord{u"Attention"_s, u"r"_s, std::move(fields), std::nullopt};
    };
    // In the last case the two empty texts are treated differently: an empty permissionID becomes
    // none, while an empty sessionID stays an empty text.
    const struct {
        const char *name;
        CloudRecord record;
        Attention::Info info;
    } cases[] = {
        {"no kind reads as a permission", record({}), {u"permission"_s, {}, {}, {}}},
        {"a kind that is not text too", record({{u"kind"_s, qint64(3)}}), {u"permission"_s, {}, {}, {}}},
        {"an empty permission id is none",
         record({{u"kind"_s, u"seed"_s}, {u"permissionID"_s, u""_s}, {u"sessionID"_s, u""_s}}),
         {u"seed"_s, u""_s, {}, {}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Attention::decode(c.record), c.info);
    }
    // An empty payload, a record name without a notification type, and a type without a record
    // name: each must yield no info, not an error or a default permission.
    for (const QJsonObject &payload : {QJsonObject{}, QJsonObject{{u"recordName"_s, u"r"_s}},
                                       QJsonObject{{u"notificationType"_s, u"query"_s}}}) {
        EXPECT_FALSE(test::await(receiver.info(payload)));
    }
}

} // namespace
} // namespace kestrel
