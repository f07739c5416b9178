/*
 * Calls the static helpers of TurnRunner directly with hand-made state and collects what they
 * emit. The first tests feed throttledPart() a growing text and explicit times, so no real waiting
 * is involved; the last checks the order and the presence of the list that publishBackground()
 * sends. Part types and texts are looked up by part id in the PartState, which also carries the
 * throttle's memory from one call to the next.
 */
#include "host/turns/partthrottle.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

// One step of a case: at is the offset from the case's start, and sends is whether this very call
// is expected to emit.
struct Call {
    std::chrono::milliseconds at;
    QString append; // added to the part's text before the call
    bool final = false;
    bool sends = false;
};

TEST(PartThrottle, SendsAtMostOncePerIntervalAndAlwaysTheFinalText)
{
    // The interval is 100 ms, counted from the last event sent. In the second case the call at 50
    // ms is dropped, and the one at 120 ms sends "abc", so the skipped "b" is not lost. A final
    // call overrides the interval, but neither the part's type nor an empty text.
    const struct {
        const char *name;
        QString type;
        std::vector<Call> calls;
    } cases[] = {
        {"first delta goes out at once", u"text"_s, {{0ms, u"a"_s, false, true}}},
        {"50 ms later is skipped, 120 ms carries all",
         u"text"_s,
         {{0ms, u"a"_s, false, true}, {50ms, u"b"_s, false, false}, {120ms, u"c"_s, false, true}}},
        {"exactly the interval is enough", u"reasoning"_s, {{0ms, u"a"_s, false, true}, {100ms, u"b"_s, false, true}}},
        {"a final call 10 ms after goes out anyway", u"text"_s, {{0ms, u"a"_s, false, true}, {10ms, u""_s, true, true}}},
        {"tool parts never", u"tool"_s, {{0ms, u"a"_s, false, false}, {500ms, u""_s, true, false}}},
        {"file parts never", u"file"_s, {{0ms, u"a"_s, true, false}}},
        {"an empty text never, final or not", u"text"_s, {{0ms, u""_s, false, false}, {200ms, u""_s, true, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, since a remembered send time would throttle the next case's first
        // call.
        TurnRunner::PartState state;
        state.types.insert(u"p1"_s, c.type);
        const Timers::WallTime start{std::chrono::seconds(1000)};
        QList<Wire::Event> sent;
        for (const auto &call : c.calls) {
            state.texts[u"p1"_s].append(call.append);
            const auto before = sent.size();
            TurnRunner::throttledPart(u"p1"_s, call.final, state, 100ms, start + call.at, u"ses"_s,
                                      [&](const Wire::Event &e) { sent.append(e); });
            EXPECT_EQ(sent.size() > before, call.sends) << "at " << call.at.count() << " ms";
            if (sent.size() > before) {
                const Wire::Event &e = sent.last();
                EXPECT_EQ(e.kind, u"part"_s);
                EXPECT_EQ(e.session, u"ses"_s);
                ASSERT_TRUE(e.part);
                EXPECT_EQ(e.part->type, c.type);
                EXPECT_EQ(e.part->id, u"p1"_s);
                EXPECT_EQ(e.part->text, state.texts.value(u"p1"_s)); // the whole text so far
                EXPECT_FALSE(e.part->tool || e.part->status || e.part->subagent);
            }
        }
    }
}

TEST(PartThrottle, UnknownPartSendsNothing)
{
    TurnRunner::PartState state;
    state.texts.insert(u"p"_s, u"text"_s);
    int sent = 0;
    // Passed as final so that the interval cannot be what holds it back: the text is there, but no
    // type is registered for the part.
    TurnRunner::throttledPart(u"p"_s, true, state, 100ms, {}, u"s"_s, [&](const Wire::Event &) { ++sent; });
    EXPECT_EQ(sent, 0);
}

TEST(BackgroundJobs, ListedByStartThenIdAndAlwaysPresent)
{
    const auto at = [](int h, int m, int s) {
        return Date::fromDateTime(QDateTime(QDate(2026, 1, 1), QTime(h, m, s), Qt::UTC));
    };
    // A QHash has no defined iteration order, so the expected sequence can come only from sorting.
    // The job without a start time goes first, and the two that started at 10:00:03 are ordered by
    // id, "a-same" before "b-same".
    QHash<QString, BackgroundJob> jobs;
    jobs.insert(u"late"_s, BackgroundJob{u"late"_s, u"shell"_s, u"c"_s, at(10, 0, 5)});
    jobs.insert(u"early"_s, BackgroundJob{u"early"_s, u"shell"_s, u"b"_s, at(10, 0, 1)});
    jobs.insert(u"never"_s, BackgroundJob{u"never"_s, u"shell"_s, u"a"_s, std::nullopt});
    jobs.insert(u"b-same"_s, BackgroundJob{u"b-same"_s, u"shell"_s, u"d"_s, at(10, 0, 3)});
    jobs.insert(u"a-same"_s, BackgroundJob{u"a-same"_s, u"shell"_s, u"e"_s, at(10, 0, 3)});

    QList<Wire::Event> sent;
    const auto emit = [&](const Wire::Event &e) { sent.append(e); };
    TurnRunner::publishBackground(jobs, u"ses"_s, emit);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].kind, u"background"_s);
    EXPECT_EQ(sent[0].session, u"ses"_s);
    QStringList order;
    for (const auto &job : *sent[0].background)
        order.append(job.id);
    EXPECT_EQ(order, (QStringList{u"never"_s, u"early"_s, u"a-same"_s, u"b-same"_s, u"late"_s}));

    // No jobs must still give an event with an empty list, encoded as [], so that a receiver can
    // tell "none running" from a field that is absent.
    TurnRunner::publishBackground({}, u"ses"_s, emit);
    ASSERT_EQ(sent.size(), 2);
    ASSERT_TRUE(sent[1].background.has_value());
    EXPECT_TRUE(sent[1].background->isEmpty());
    EXPECT_EQ(Wire::Event::plainLine(sent[1])->contains("\"background\":[]"), true);
}

} // namespace
} // namespace kestrel
