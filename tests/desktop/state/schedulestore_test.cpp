/*
 * Checks ScheduleStore over scripted links: what a load sends, how an answer replaces the task
 * list and time zone, and what a failure leaves alone. Each test registers an answer, calls load
 * or send, and reads the store once the coroutine has finished or settle() has run. Delayed
 * answers need timers.advance first, since settle() runs queued events but does not move the
 * manual timers.
 */
#include "desktop/state/schedulestore.h"

#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

const Wire::Event done{Wire::EventKind::done};

Wire::Event schedules(std::optional<QList<ScheduledTask>> tasks, std::optional<QString> zone)
{
    Wire::Event event(Wire::EventKind::schedules);
    event.tasks = std::move(tasks);
    event.timeZone = std::move(zone);
    return event;
}

ScheduledTask task(const QString &id)
{
    ScheduledTask t;
    t.id = id;
    return t;
}

void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// The store is declared last because it takes its link maker from links, which in turn needs
// timers.
class ScheduleStoreTest : public ::testing::Test {
protected:
    ManualTimers timers;
    ScriptedLinks links{timers};
    ScheduleStore store{links.maker(LinkTarget::local(QByteArray(32, 'k')))};
};

TEST_F(ScheduleStoreTest, LoadsOnceAndEachAnswerReplacesTheListAndZone)
{
    links.on(u"schedule.list"_s, ScriptedLinks::Script{{{schedules(QList{task(u"a"_s)}, u"Europe/Berlin"_s), 100ms}, {done, 0ms}}});
    auto first = store.load();
    auto second = store.load();
    timers.advance(100ms);
    settle();
    EXPECT_EQ(links.requests(u"schedule.list"_s).size(), 1);
    EXPECT_EQ(store.tasks().size(), 1);
    EXPECT_EQ(store.timeZone(), u"Europe/Berlin"_s);
    QCoro::waitFor(store.load());
    EXPECT_EQ(links.requests(u"schedule.list"_s).size(), 1) << "loaded: nothing more";

    // This answer has neither tasks nor zone. Both are emptied rather than kept, although the
    // request was a run and not a list.
    links.on(u"schedule.run"_s, QList<Wire::Event>{schedules(std::nullopt, std::nullopt), done});
    Wire::Request run(Wire::RequestKind::scheduleRun);
    run.taskID = u"a"_s;
    QCoro::waitFor(store.send(run));
    EXPECT_TRUE(store.tasks().isEmpty());
    EXPECT_FALSE(store.timeZone().has_value());
    EXPECT_FALSE(store.loading());
}

TEST_F(ScheduleStoreTest, AFailureKeepsTheListAndTheNextRequestClearsItAtOnce)
{
    links.on(u"schedule.list"_s, QList<Wire::Event>{schedules(QList{task(u"a"_s)}, u"UTC"_s), done});
    QCoro::waitFor(store.load());
    links.on(u"schedule.save"_s, QList<Wire::Event>{ScriptedLinks::event(u"failed"_s, u"The cron text doesn't parse."_s), done});
    QCoro::waitFor(store.send(Wire::Request(Wire::RequestKind::scheduleSave)));
    EXPECT_EQ(store.error(), u"The cron text doesn't parse."_s);
    EXPECT_EQ(store.tasks().size(), 1);
    EXPECT_FALSE(store.loading());

    // The 100ms delay separates sending from answering, so the cleared error below can only come
    // from the new request itself. The old task stays until the answer brings an empty list.
    links.on(u"schedule.list"_s, ScriptedLinks::Script{{{schedules(QList<ScheduledTask>{}, u"UTC"_s), 100ms}, {done, 0ms}}});
    auto refresh = store.send(Wire::Request(Wire::RequestKind::scheduleList));
    EXPECT_FALSE(store.error().has_value()) << "cleared before any answer";
    EXPECT_TRUE(store.loading());
    timers.advance(100ms);
    settle();
    EXPECT_TRUE(store.tasks().isEmpty());
}

} // namespace
} // namespace kestrel::test
