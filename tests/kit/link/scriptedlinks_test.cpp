// The desktop's tests lean on the scripted links behaving like the real one; this holds them to it.
#include "support/scriptedlinks.h"

#include "support/await.h"
#include "support/manualtimers.h"

#include <QTest>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Runs the event loop once so that queued deliveries land, then drains what is there. It does not
// wait for the end, so an open stream can be read piece by piece. An event with text reads as
// "kind:text".
QStringList read(EventStream &stream)
{
    QCoreApplication::processEvents();
    QStringList out;
    while (auto event = stream.take())
        out.append(event->kind + (event->text ? u':' + *event->text : QString()));
    return out;
}

TEST(ScriptedLinks, AnswersEachKindByItsScriptOnTheTestsClockAndRecordsWhatWasAsked)
{
    ManualTimers timers;
    ScriptedLinks links(timers);
    links.on(u"projects"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::projects), Wire::Event(Wire::EventKind::done)});
    // Each delay comes before its own event: "Hel" arrives at 100 ms, "Hello" 50 ms later, and
    // done, having none, together with "Hello".
    links.on(u"prompt"_s, ScriptedLinks::Script{{{ScriptedLinks::event(u"part"_s, u"Hel"_s), 100ms},
                                                 {ScriptedLinks::event(u"part"_s, u"Hello"_s), 50ms},
                                                 {Wire::Event(Wire::EventKind::done)}}});
    // A function builds its script from the request, so the search "build" comes back as
    // "sessions:build".
    links.on(u"sessions"_s, ScriptedLinks::Answer([](const Wire::Request &r) {
                 return ScriptedLinks::Script{{{ScriptedLinks::event(u"sessions"_s, r.search)}, {Wire::Event(Wire::EventKind::done)}}};
             }));
    const LinkTarget mac = LinkTarget::local(QByteArray(32, 'k'));
    MakeLink makeLink = links.maker(mac);

    auto projects = makeLink()->stream(Wire::Request(Wire::RequestKind::projects));
    // The leading ready is not in the script; the links add it themselves while sendsReady is left
    // on.
    EXPECT_EQ(read(*projects), (QStringList{u"ready"_s, u"projects"_s, u"done"_s}));
    EXPECT_TRUE(projects->atEnd());

    Wire::Request search(Wire::RequestKind::sessions);
    search.search = u"build"_s;
    EXPECT_EQ(read(*makeLink()->stream(search)), (QStringList{u"ready"_s, u"sessions:build"_s, u"done"_s}));

    auto prompt = makeLink()->stream(Wire::Request(Wire::RequestKind::prompt));
    EXPECT_EQ(read(*prompt), QStringList{u"ready"_s});
    timers.advance(100ms);
    EXPECT_EQ(read(*prompt), QStringList{u"part:Hel"_s});
    timers.advance(50ms);
    EXPECT_EQ(read(*prompt), (QStringList{u"part:Hello"_s, u"done"_s}));
    EXPECT_TRUE(prompt->atEnd());

    Wire::Request teleport;
    teleport.kind = u"teleport"_s;
    auto unscripted = makeLink()->stream(teleport);
    // A kind without a script still gets a failure and an end, so a reader is not left waiting.
    EXPECT_EQ(read(*unscripted),
              (QStringList{u"ready"_s, u"failed:No answer scripted for teleport"_s, u"done"_s}));

    // The four are projects, sessions, prompt and teleport, in the order asked; the unscripted one
    // is recorded too.
    ASSERT_EQ(links.sent().size(), 4u);
    EXPECT_TRUE(links.sent()[0].target == mac);
    EXPECT_EQ(links.requests(u"sessions"_s), QList<Wire::Request>{search});
}

TEST(ScriptedLinks, AStreamLeftOpenTakesPushedEventsAndCountsAReaderThatLeaves)
{
    ScriptedLinks links;
    links.sendsReady = false;
    // The closing true keeps the stream open after its last scripted event, so the test can push
    // more and end it by hand.
    links.on(u"watch"_s, ScriptedLinks::Script{{{Wire::Event(Wire::EventKind::background)}}, true});
    auto watch = links.make(LinkTarget::paired())->stream(Wire::Request(Wire::RequestKind::watch));
    auto done = links.make(LinkTarget::paired())->stream(Wire::Request(Wire::RequestKind::watch));
    ASSERT_EQ(links.openStreams(u"watch"_s).size(), 2);
    // Open streams are listed in the order they were made, so the first is the one held by watch.
    links.openStreams(u"watch"_s).first()->push(Wire::Event(Wire::EventKind::idle));
    EXPECT_EQ(read(*watch), (QStringList{u"background"_s, u"idle"_s}));
    EXPECT_FALSE(watch->isFinished());

    // One stream is finished before it is dropped and the other is dropped while open; only the
    // second counts as cancelled, hence 1.
    done->finish();
    watch.reset();
    done.reset();
    EXPECT_EQ(links.cancelled(), 1);
    EXPECT_TRUE(links.openStreams(u"watch"_s).isEmpty());
}

} // namespace
} // namespace kestrel::test
