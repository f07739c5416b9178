/*
 * Drives LiveTurns with operations whose events are sent by hand, and compares what the attached
 * receiver gets with what the run buffers and what reaches the cloud. A turn is started with or
 * without a receiver, its events go out through the emit stored in Driven, and receivers then
 * resume from a count of events they already hold. Publications are written asynchronously, so
 * published() waits for Attention to fall idle before it reads the saved records. The manual clock
 * is moved by the pruning test alone.
 */
#include "host/turns/liveturns.h"

#include "kit/pairing/attention.h"

#include "support/manualtimers.h"
#include "support/settle.h"
#include "recordingsink.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::ManualTimers;
using test::RecordingCloud;
using test::RecordingSink;
using test::settle;

// "a,b" as a list of kinds; "" is none.
QStringList list(const char *csv)
{
    // Splitting an empty QString yields a list with one empty string, so the empty case needs its
    // own branch to give no kinds at all.
    return csv[0] ? QString::fromLatin1(csv).split(u',') : QStringList{};
}

// An operation the test drives by hand: it hands out its emit and waits.
struct Driven {
    // Filled in when LiveTurns starts the operation, so send() may be called only after start()
    // has run it.
    TurnEmit emit;
    int started = 0;
    LiveTurns::Operation operation()
    {
        // The closure keeps a pointer to this Driven, which must therefore stay at its address
        // while the operation can still be started. Returning at once does not finish the turn:
        // the emit remains usable, and the run counts as unfinished until a "done" event is sent.
        return [this](TurnEmit e) -> QCoro::Task<> {
            emit = std::move(e);
            ++started;
            co_return;
        };
    }
    void send(const QString &kind, std::optional<QString> session = std::nullopt)
    {
        Wire::Event event;
        event.kind = kind;
        event.session = std::move(session);
        emit(event);
    }
};

// The kinds of the records saved once every publication has been written.
QStringList publishedKinds(Attention &attention, const RecordingCloud &cloud)
{
    // Polls for up to 100 sleeps of 1 ms, so a write that never finishes fails the expectation
    // instead of hanging. Attention is passed as an argument because parameters live in the
    // coroutine's frame, while captures live in the closure object.
    EXPECT_TRUE(QCoro::waitFor([](Attention &a) -> QCoro::Task<bool> {
        for (int i = 0; i < 100 && a.busy(); ++i)
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return !a.busy();
    }(attention)));
    QStringList kinds;
    for (const auto &record : cloud.saved)
        kinds.append(record.text(u"kind"_s).value_or(u"?"_s));
    return kinds;
}

class LiveTurnsTest : public ::testing::Test {
protected:
    ManualTimers clock;
    RecordingCloud cloud;
    Attention attention{cloud};
    // Declared last because it is built from attention and clock, and attention from cloud;
    // destruction runs the other way, so the turns go before what they refer to.
    LiveTurns turns{attention, clock};

    QStringList published() { return publishedKinds(attention, cloud); }
};

TEST_F(LiveTurnsTest, DeliversInOrderAndResumesFromAnyIndex)
{
    Driven op;
    RecordingSink first;
    turns.start(u"t1"_s, u"/p"_s, &first, op.operation());
    ASSERT_EQ(op.started, 1);
    for (const char *kind : {"status", "part", "part", "part", "part"})
        op.send(QString::fromLatin1(kind));
    EXPECT_EQ(first.events.size(), 5);

    // With 5 events buffered, the count is clamped to the range 0 to 5 and the rest is replayed: 3
    // gives 5 - 3 = 2, 50 gives none, and -4 counts as 0 and gives all 5.
    const struct {
        const char *name;
        qint64 from;
        int replayed;
    } cases[] = {{"from the count it holds", 5, 0},
                 {"from the middle", 3, 2},
                 {"beyond the end replays nothing", 50, 0},
                 {"negative replays everything", -4, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink again;
        ASSERT_TRUE(turns.resume(u"t1"_s, &again, c.from));
        EXPECT_EQ(again.events.size(), c.replayed);
    }

    // A client that held 3 events disconnects; what comes meanwhile is buffered.
    RecordingSink second;
    {
        // Leaves its scope without a detach(), so the run has to notice by itself that the
        // receiver is gone before the next event is sent.
        RecordingSink dropped;
        ASSERT_TRUE(turns.resume(u"t1"_s, &dropped, 3));
    }
    op.send(u"part"_s);
    op.send(u"idle"_s);
    // Seven events are buffered by now, so resuming from 5 replays the part and idle sent in
    // between; the "done" below then arrives live on the same receiver.
    ASSERT_TRUE(turns.resume(u"t1"_s, &second, 5));
    op.send(u"done"_s);
    EXPECT_EQ(second.kinds(), (QStringList{u"part"_s, u"idle"_s, u"done"_s}));
    EXPECT_TRUE(turns.run(u"t1"_s)->done());
}

// A receiver says how many events it has: none of those is sent to it again, not even one the
// turn emits only after it came, and one that has them all of a finished turn gets its "done".
TEST_F(LiveTurnsTest, AResumeNeverSendsWhatTheReceiverSaysItHasAndAlwaysEnds)
{
    Driven op;
    turns.start(u"t1"_s, u"/p"_s, nullptr, op.operation());
    for (const char *kind : {"status", "part", "part"})
        op.send(QString::fromLatin1(kind));

    // Three events are buffered at the time of the resume, and indices 3, 4 and 5 follow. From 4,
    // the live part at index 3 is withheld and idle and done pass; from 9, idle is withheld as
    // well, but done still comes.
    const struct {
        const char *name;
        qint64 from;
        QStringList whileRunning;
        QStringList atTheEnd; // after part, idle and done come
    } cases[] = {
        {"from the count", 3, {}, list("part,idle,done")},
        {"beyond the count", 4, {}, list("idle,done")},
        {"beyond the end to come", 9, {}, list("done")},
        {"from the middle", 1, list("part,part"), list("part,part,part,idle,done")},
    };
    // Holds the drivers by pointer so that their addresses survive the vector's growth, since each
    // operation has captured its driver's address.
    std::vector<std::unique_ptr<Driven>> ops;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ops.push_back(std::make_unique<Driven>());
        Driven &running = *ops.back();
        const QString turn = QString::fromLatin1(c.name);
        turns.start(turn, u"/p"_s, nullptr, running.operation());
        for (const char *kind : {"status", "part", "part"})
            running.send(QString::fromLatin1(kind));
        RecordingSink sink;
        ASSERT_TRUE(turns.resume(turn, &sink, c.from));
        EXPECT_EQ(sink.kinds(), c.whileRunning);
        for (const char *kind : {"part", "idle", "done"})
            running.send(QString::fromLatin1(kind));
        EXPECT_EQ(sink.kinds(), c.atTheEnd);
    }

    // The same counts once the turn has ended: a receiver that has it all gets "done" alone.
    for (const char *kind : {"idle", "done"})
        op.send(QString::fromLatin1(kind));
    // The finished turn holds 5 events with "done" at index 4. Counts 5 and 500 leave nothing to
    // replay, yet "done" is sent again so that the receiver learns that the turn has ended.
    const struct {
        const char *name;
        qint64 from;
        QStringList sent;
    } finished[] = {
        {"all but the done", 4, list("done")},
        {"every event", 5, list("done")},
        {"more than there are", 500, list("done")},
        {"the last two", 3, list("idle,done")},
    };
    for (const auto &c : finished) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        ASSERT_TRUE(turns.resume(u"t1"_s, &sink, c.from));
        EXPECT_EQ(sink.kinds(), c.sent);
    }
}

// A streamed part's events carry its whole text so far. The buffer keeps each text once, and
// what it delivers, live and from any index, is what the turn emitted, byte for byte.
TEST_F(LiveTurnsTest, AStreamedTextIsHeldOnceAndReplayedAsItWasSent)
{
    Driven op;
    RecordingSink live;
    turns.start(u"t"_s, u"/p"_s, &live, op.operation());
    QList<Wire::Event> emitted;
    const auto emitPart = [&](const QString &id, const std::optional<QString> &text, const QString &type = u"text"_s,
                              std::optional<QString> status = std::nullopt) {
        Wire::Event event(Wire::EventKind::part);
        event.part.emplace();
        event.part->type = type;
        event.part->id = id;
        event.part->text = text;
        event.part->status = std::move(status);
        event.session = u"ses"_s;
        // Kept as an independent record of what was emitted, against which both the live delivery
        // and the replays are compared.
        emitted.append(event);
        op.emit(event);
    };
    QString grown;
    for (int i = 0; i < 200; ++i) {
        grown += u"word"_s + QString::number(i) + u' ';
        emitPart(u"a"_s, grown);
        // Mixes in a second growing part at i = 0, 50, 100 and 150, with 1 to 4 repeats of its
        // text, so the buffer has to keep two texts apart by part id.
        if (i % 50 == 0)
            emitPart(u"r"_s, u"thinking "_s.repeated(i / 50 + 1), u"reasoning"_s);
    }
    emitPart(u"a"_s, grown.left(10));       // a shorter text: the beginning of the one held
    emitPart(u"a"_s, u"Rewritten. "_s);     // OpenCode wrote the part anew
    emitPart(u"a"_s, u"Rewritten. Then grew"_s);
    emitPart(u"t"_s, u"a tool's output"_s, u"tool"_s, u"completed"_s); // more than a text: held whole
    emitPart(u"e"_s, u""_s);
    Wire::Event status(Wire::EventKind::status);
    status.title = u"Title"_s;
    emitted.append(status);
    op.emit(status);
    op.send(u"done"_s);
    emitted.append(Wire::Event::done());

    // Comparing encoded bytes also catches a field lost or changed when the buffer rebuilds an
    // event from its shared text.
    QStringList expected;
    for (const Wire::Event &e : emitted)
        expected.append(QString::fromUtf8(e.encode().value()));
    const auto encoded = [](const QList<Wire::Event> &events) {
        QStringList out;
        for (const Wire::Event &e : events)
            out.append(QString::fromUtf8(e.encode().value()));
        return out;
    };
    EXPECT_EQ(encoded(live.events), expected);
    // Stops one short of the full count: a finished turn answers that count with "done" again,
    // whereas expected.mid() would be empty there.
    for (qsizetype from = 0; from < expected.size(); ++from) {
        RecordingSink again;
        ASSERT_TRUE(turns.resume(u"t"_s, &again, from));
        ASSERT_EQ(encoded(again.events), expected.mid(from)) << "from " << from;
    }
    // The longest text of the part as first streamed, its rewrite, the reasoning; no sum over time.
    const qint64 once = grown.size() + u"Rewritten. Then grew"_s.size() + u"thinking "_s.repeated(4).size();
    // The rewrite counts once at its final 20 characters and the reasoning at 4 * 9 = 36, on top
    // of the full first text. The shortened text adds nothing, being a beginning of the one held,
    // and the tool part's text is not in this count.
    EXPECT_EQ(turns.run(u"t"_s)->heldTextCharacters(), once);
}

TEST_F(LiveTurnsTest, ASecondPromptWithTheSameTurnAttachesInsteadOfStarting)
{
    Driven op;
    RecordingSink first, second;
    turns.start(u"t"_s, u"/p"_s, &first, op.operation());
    op.send(u"status"_s, u"s1"_s);
    op.send(u"part"_s);

    Driven other;
    // The turn id decides: it is already known, so the new operation is not run and the second
    // receiver is attached with a replay from the start, taking the place of the first.
    turns.start(u"t"_s, u"/p"_s, &second, other.operation());
    EXPECT_EQ(other.started, 0) << "no second turn";
    EXPECT_EQ(second.kinds(), (QStringList{u"status"_s, u"part"_s}));
    op.send(u"idle"_s);
    EXPECT_EQ(first.events.size(), 2) << "the old link receives nothing more";
    EXPECT_EQ(second.events.size(), 3);
}

TEST_F(LiveTurnsTest, UnknownTurnIsNotResumed)
{
    RecordingSink sink;
    EXPECT_FALSE(turns.resume(u"nope"_s, &sink, 0));
    EXPECT_TRUE(sink.events.isEmpty());
}

TEST_F(LiveTurnsTest, FinishedTurnsArePruned900SecondsAfterTheirEnd)
{
    Driven op;
    turns.start(u"old"_s, u"/p"_s, nullptr, op.operation());
    op.send(u"done"_s);
    Driven running;
    turns.start(u"running"_s, u"/p"_s, nullptr, running.operation());
    EXPECT_EQ(turns.unfinishedCount(), 1) << "a finished run is not counted, a detached running one is";

    clock.jump(899s);
    Driven trigger;
    // Pruning happens when a turn is started, so an unrelated start is needed to trigger it.
    turns.start(u"a"_s, std::nullopt, nullptr, trigger.operation());
    EXPECT_NE(turns.run(u"old"_s), nullptr) << "899 s after its end it is kept";

    clock.jump(1s);
    RecordingSink sink;
    // Must come before the next start: exactly 900 s have now passed since the end, and starting
    // "b" is what removes the old run.
    EXPECT_TRUE(turns.resume(u"old"_s, &sink, 0)) << "resume does not prune";
    turns.start(u"b"_s, std::nullopt, nullptr, trigger.operation());
    EXPECT_EQ(turns.run(u"old"_s), nullptr);
    EXPECT_FALSE(turns.resume(u"old"_s, &sink, 0));
    EXPECT_NE(turns.run(u"running"_s), nullptr) << "a running turn is never pruned";

    op.send(u"part"_s); // an event after the run is gone is dropped
}

// A run without a receiver turns permission, question, failed and idle events into records, with
// idle saved under the kind "done". Status and part events save nothing, and the final "done"
// event adds no second record.
TEST_F(LiveTurnsTest, PublishesAttentionWhileNothingIsAttached)
{
    Driven op;
    turns.start(u"t"_s, u"/project"_s, nullptr, op.operation()); // a scheduled turn: no receiver
    op.send(u"status"_s, u"ses_1"_s);
    Wire::Event permission(Wire::EventKind::permission);
    permission.permission = PermissionRequest{u"per_9"_s};
    op.emit(permission);
    op.send(u"question"_s);
    op.send(u"part"_s);
    op.send(u"failed"_s);
    op.send(u"idle"_s);
    op.send(u"done"_s);

    EXPECT_EQ(published(), (QStringList{u"permission"_s, u"question"_s, u"failed"_s, u"done"_s}));
    const CloudRecord &first = cloud.saved.first();
    EXPECT_EQ(first.type, u"Attention"_s);
    // The permission event was sent without a session, so this id comes from the status event
    // before it.
    EXPECT_EQ(first.text(u"sessionID"_s), u"ses_1"_s);
    EXPECT_EQ(first.text(u"directory"_s), u"/project"_s);
    EXPECT_EQ(first.text(u"permissionID"_s), u"per_9"_s);
    // The request's id belongs to the permission record alone and must not carry over to the
    // question that follows.
    EXPECT_FALSE(cloud.saved[1].text(u"permissionID"_s));

    // Each record replaces the one before: only the last is left in the folder.
    const QStringList names = cloud.folder.names();
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(cloud.folder.fetchNow(names.first())->text(u"kind"_s), u"done"_s);
    EXPECT_EQ(turns.run(u"t"_s)->size(), 7u) << "everything is buffered too";
}

TEST_F(LiveTurnsTest, APermissionEventWithoutARequestWithdrawsTheWaitingRecordAndAlertsNoOne)
{
    const struct {
        const char *name;
        QStringList before; // kinds sent first; "permission" carries a request
        QStringList published;
        qsizetype left;     // records still in the folder afterwards
    } cases[] = {
        {"after an answered request", {u"permission"_s}, {u"permission"_s}, 0},
        {"with nothing announced", {}, {}, 0},
        {"after a question, which still waits", {u"question"_s}, {u"question"_s}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own cloud, Attention and LiveTurns, so records left by one case
        // cannot count in the next.
        RecordingCloud here;
        Attention notices{here};
        LiveTurns runs{notices, clock};
        Driven op;
        runs.start(u"t"_s, u"/project"_s, nullptr, op.operation());
        op.send(u"status"_s, u"ses_1"_s);
        for (const QString &kind : c.before) {
            Wire::Event event;
            event.kind = kind;
            // The request is what makes this an announcement; without it the event would itself be
            // a withdrawal.
            if (kind == u"permission")
                event.permission = PermissionRequest{u"per_1"_s};
            op.emit(event);
        }
        Wire::Event answered(Wire::EventKind::permission);
        answered.session = u"ses_1"_s;
        op.emit(answered);
        // Has to run before the folder is looked at, because it waits until the pending writes and
        // removals are through.
        EXPECT_EQ(publishedKinds(notices, here), c.published) << "no second alert";
        EXPECT_EQ(here.folder.names().size(), c.left);
    }
}

TEST_F(LiveTurnsTest, PublishesNothingWhileAttachedAndAgainOnceTheLinkIsGone)
{
    Driven op;
    auto sink = std::make_unique<RecordingSink>();
    turns.start(u"t"_s, u"/p"_s, sink.get(), op.operation());
    op.send(u"status"_s, u"s"_s);
    op.send(u"question"_s);
    EXPECT_TRUE(published().isEmpty());
    // Destroying the receiver without detach() is enough to make the turn unattended: the question
    // after it is published, while the one before it was not.
    sink.reset();
    op.send(u"question"_s);
    op.send(u"idle"_s);
    EXPECT_EQ(published(), (QStringList{u"question"_s, u"done"_s}));
}

TEST_F(LiveTurnsTest, AClosedLinkIsLetGoBeforeItsObjectGoes)
{
    Driven op;
    RecordingSink closing;
    RecordingSink other;
    turns.start(u"t"_s, u"/p"_s, &closing, op.operation());
    op.send(u"status"_s, u"s"_s);
    turns.detach(&other); // not this turn's receiver: nothing changes
    op.send(u"question"_s);
    EXPECT_TRUE(published().isEmpty());

    // From here the still living object gets no more events, and the permission is published as if
    // no receiver existed.
    turns.detach(&closing); // its link closed; the object is still there
    Wire::Event asking(Wire::EventKind::permission);
    asking.permission = PermissionRequest{u"per_1"_s};
    op.emit(asking);
    EXPECT_EQ(published(), (QStringList{u"permission"_s}));
    EXPECT_EQ(closing.kinds(), (QStringList{u"status"_s, u"question"_s}));

    // The closed link had received 2 events, so the replay starts with the permission at index 2.
    // With a receiver attached again, the idle event goes to it and publishes nothing.
    ASSERT_TRUE(turns.resume(u"t"_s, &other, 2));
    op.send(u"idle"_s);
    EXPECT_EQ(published(), (QStringList{u"permission"_s}));
    EXPECT_EQ(other.kinds(), (QStringList{u"permission"_s, u"idle"_s})) << "what it missed, then the live ones";
}

} // namespace
} // namespace kestrel
