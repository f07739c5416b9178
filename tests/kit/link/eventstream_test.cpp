/*
 * Drives an EventStream from both ends, pushing and finishing as the producer while a coroutine,
 * take() or readInto reads, and checks order, wake-up and cancellation. Readers and signals get
 * their turn through the event loop, so the tests run it before looking at what arrived. Two
 * endings are kept apart: after finish() unread events can still be taken, while cancel() discards
 * them.
 */
#include "kit/link/eventstream.h"

#include "support/await.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

QStringList kinds(const QList<Wire::Event> &events)
{
    QStringList out;
    for (const Wire::Event &event : events)
        out.append(event.kind);
    return out;
}

TEST(EventStream, ReaderGetsEveryEventInOrderThenTheEndWhateverTheTiming)
{
    // Some events arrive before anyone reads, others while the reader waits.
    EventStream stream;
    stream.push(Wire::Event(Wire::EventKind::ready));
    stream.push(Wire::Event(Wire::EventKind::part));
    QTimer::singleShot(10, &stream, [&] {
        stream.push(Wire::Event(Wire::EventKind::idle));
        stream.push(Wire::Event(Wire::EventKind::done));
        stream.finish();
        stream.push(Wire::Event(Wire::EventKind::part)); // after the end: dropped
    });
    const QList<Wire::Event> events = test::await(stream.readAll());
    EXPECT_EQ(kinds(events), (QStringList{u"ready"_s, u"part"_s, u"idle"_s, u"done"_s}));
    EXPECT_TRUE(stream.atEnd());
    EXPECT_FALSE(stream.wasCancelled());
}

TEST(EventStream, NeverWakesTheReaderInsideTheProducer)
{
    EventStream stream;
    QStringList order;
    // The coroutine takes what it uses as parameters and captures nothing: the closure is a
    // temporary gone after this statement, while parameters live in the coroutine's frame. It
    // starts at once, so it is already waiting in next() when the first push comes.
    auto reader = [](EventStream &s, QStringList &order) -> QCoro::Task<> {
        while (auto event = co_await s.next())
            order.append(u"read "_s + event->kind);
    }(stream, order);
    stream.push(Wire::Event(Wire::EventKind::ready));
    order.append(u"pushed"_s);
    stream.finish();
    order.append(u"finished"_s);
    QCoro::waitFor(std::move(reader));
    // Had push() resumed the reader directly, "read ready" would stand before "pushed". The end
    // adds no entry, as next() then gives nothing and the loop stops.
    EXPECT_EQ(order, (QStringList{u"pushed"_s, u"finished"_s, u"read ready"_s}));
}

TEST(EventStream, SignalsAnnounceEventsAndTheEndOnce)
{
    EventStream stream;
    QSignalSpy available(&stream, &EventStream::eventsAvailable);
    QSignalSpy ended(&stream, &EventStream::ended);
    stream.push(Wire::Event(Wire::EventKind::part));
    stream.push(Wire::Event(Wire::EventKind::usage));
    EXPECT_EQ(available.size(), 0); // queued, not from inside push
    stream.finish();
    stream.finish();
    ASSERT_TRUE(ended.wait(2000));
    // Leaves time for a second signal, from the other push or the repeated finish(), to show up
    // before the counts are checked.
    QTest::qWait(20);
    // Two pushes in one turn share one announcement, so a listener has to take until nothing is
    // left rather than one event per signal.
    EXPECT_EQ(available.size(), 1);
    EXPECT_EQ(ended.size(), 1);
    EXPECT_TRUE(stream.take()->is(Wire::EventKind::part));
    EXPECT_TRUE(stream.take()->is(Wire::EventKind::usage));
    EXPECT_FALSE(stream.take());
}

TEST(EventStream, CancellingOrDroppingStopsTheProducerOnceAndEndsTheReader)
{
    // cancelCalls is 1 only where the producer was still running: once finish() has been called
    // there is nothing left to stop.
    struct Case {
        const char *name;
        bool finishFirst;
        bool destroy;
        int cancelCalls;
    } cases[] = {
        {"cancel", false, false, 1},
        {"drop unfinished", false, true, 1},
        {"cancel after the end", true, false, 0},
        {"drop after the end", true, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = std::make_unique<EventStream>();
        int cancels = 0;
        stream->setCancelHandler([&] { ++cancels; });
        stream->push(Wire::Event(Wire::EventKind::ready));
        if (c.finishFirst)
            stream->finish();
        if (c.destroy) {
            stream.reset();
        } else {
            stream->cancel();
            // The repeat must not reach the handler again.
            stream->cancel();
            EXPECT_EQ(stream->wasCancelled(), !c.finishFirst);
            // What was not read goes with a cancel; an ended stream keeps it.
            EXPECT_EQ(stream->hasPending(), c.finishFirst);
        }
        EXPECT_EQ(cancels, c.cancelCalls);
    }
}

TEST(EventStream, AReaderWaitingWhenTheStreamGoesEndsWithNothing)
{
    auto stream = std::make_unique<EventStream>();
    bool ended = false;
    auto reader = [](EventStream *s, bool &ended) -> QCoro::Task<> {
        const auto event = co_await s->next();
        // The stream is already destroyed when the reader resumes here, so nothing after the wait
        // may touch s.
        ended = !event;
    }(stream.get(), ended);
    QTimer::singleShot(5, [&] { stream.reset(); });
    QCoro::waitFor(std::move(reader));
    EXPECT_TRUE(ended);
}

TEST(EventStream, ReadIntoHandsOverWhileTheReaderLivesAndSaysWhetherItStayed)
{
    // In the first case ready and done each bring a change and part none, which makes 2. In the
    // second the change after ready destroys the reader, so part and done are never handed over.
    const struct {
        const char *name;
        bool readerLeavesAfterFirst;
        QStringList taken;
        int changes;
        bool stayed;
    } cases[] = {
        // "part" is not kept, so it brings no change.
        {"to the end", false, {u"ready"_s, u"part"_s, u"done"_s}, 2, true},
        {"the reader goes after the first event", true, {u"ready"_s}, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = std::make_unique<EventStream>();
        EventStream *producer = stream.get();
        for (auto kind : {Wire::EventKind::ready, Wire::EventKind::part, Wire::EventKind::done})
            producer->push(Wire::Event(kind));
        producer->finish();
        auto reader = std::make_unique<QObject>();
        QStringList taken;
        int changes = 0;
        const bool stayed = test::await(readInto(
            std::move(stream), reader.get(),
            [&](const Wire::Event &event) {
                taken.append(event.kind);
                // The answer tells readInto whether the event changed anything; on false the
                // second callback is skipped.
                return !event.is(Wire::EventKind::part);
            },
            [&] {
                ++changes;
                // The reader goes from inside the callback, so readInto has to look again whether
                // it lives before handing over the next event.
                if (c.readerLeavesAfterFirst)
                    reader.reset();
            }));
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(stayed, c.stayed);
    }
}

} // namespace
} // namespace kestrel
