// A device following turns over the loopback wire, as the phone and the desktop do: a watch kept
// open over many turns, and answers resumed at and past the events it holds. The pinned OpenCode
// release answers, through the model stub.
#include "host/opencode/eventstreamhub.h"
#include "support/realopencodefixture.h"

#include <QScopeGuard>
#include <QSet>

#include <iostream>
#include <numeric>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::FakeOpenCodeServer;
using test::ModelStub;
using test::WireTestClient;

class RealOpenCodeFollow : public test::RealOpenCodeFixture {
protected:
    WireTestClient *promptIn(const QString &project, const std::optional<QString> &session, const QString &turn,
                             const QString &text)
    {
        Wire::Request request(Wire::RequestKind::prompt);
        request.turn = turn;
        request.project = project;
        request.session = session;
        request.text = text;
        return connect(key, u"Phone"_s, request);
    }

    WireTestClient *resume(const QString &turn, qint64 from)
    {
        Wire::Request request(Wire::RequestKind::resume);
        request.turn = turn;
        request.from = from;
        return connect(key, u"Phone"_s, request);
    }

    static int count(const WireTestClient &client, Wire::EventKind kind)
    {
        const QList<Wire::Event> events = answer(client);
        return int(std::count_if(events.cbegin(), events.cend(), [&](const Wire::Event &e) { return e.is(kind); }));
    }
};

// One watch over a session through 20 turns. Each turn's part updates and bytes stay what one
// turn costs: no idle sends an earlier turn's part again, and no part's final text goes twice.
TEST_F(RealOpenCodeFollow, AWatchSendsEachTurnsPartsOnceHoweverLongItRuns)
{
    const QString project = heldProject(u"watched"_s);
    WireTestClient *first = promptIn(project, std::nullopt, u"watched-0"_s, u"Say hello"_s);
    ASSERT_TRUE(first->waitFinished(45s)) << first->kinds().join(u' ').toStdString();
    const QString session = answer(*first).first().session.value_or(QString());
    ASSERT_FALSE(session.isEmpty());

    Wire::Request watch(Wire::RequestKind::watch);
    watch.project = project;
    watch.session = session;
    WireTestClient *watcher = connect(key, u"Workspace"_s, watch);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return count(*watcher, Wire::EventKind::background) > 0; }, 20s));

    constexpr int turns = 20;
    QString words;
    for (int i = 0; i < 300; ++i)
        words += u" word"_s + QString::number(i);
    QSet<QString> earlierParts;
    QList<int> partsPerTurn;
    QList<qsizetype> bytesPerTurn;
    qsizetype from = answer(*watcher).size() + 1; // "ready" is not in the answer
    for (int turn = 1; turn <= turns; ++turn) {
        SCOPED_TRACE(turn);
        const QString said = u"Turn "_s + QString::number(turn) + words;
        WireTestClient *prompt = promptIn(project, session, u"watched-"_s + QString::number(turn), ModelStub::say(said));
        ASSERT_TRUE(prompt->waitFinished(45s)) << prompt->kinds().join(u' ').toStdString();
        ASSERT_EQ(answerText(answer(*prompt)), said);
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return count(*watcher, Wire::EventKind::idle) == turn; }, 20s));

        const QList<Wire::Event> events = watcher->events().mid(from);
        const QList<qsizetype> sizes = watcher->lineBytes().mid(from);
        from = watcher->events().size();
        QHash<QString, QString> finalText;
        int parts = 0;
        for (const Wire::Event &e : events) {
            if (!e.is(Wire::EventKind::part) || !e.part || !e.part->id)
                continue;
            ++parts;
            EXPECT_FALSE(earlierParts.contains(*e.part->id)) << "an earlier turn's part again: " << e.part->id->toStdString();
            finalText.insert(*e.part->id, e.part->text.value_or(QString()));
        }
        QHash<QString, int> finalCopies;
        for (const Wire::Event &e : events) {
            if (e.is(Wire::EventKind::part) && e.part && e.part->id && e.part->text == finalText.value(*e.part->id))
                ++finalCopies[*e.part->id];
        }
        for (auto it = finalCopies.cbegin(); it != finalCopies.cend(); ++it)
            EXPECT_EQ(it.value(), 1) << "copies of the final text of " << it.key().toStdString();
        const auto answered = std::find_if(events.crbegin(), events.crend(), [](const Wire::Event &e) {
            return e.is(Wire::EventKind::part) && e.part && e.part->type == u"text";
        });
        ASSERT_NE(answered, events.crend());
        EXPECT_EQ(answered->part->text, said);
        for (auto it = finalText.keyBegin(); it != finalText.keyEnd(); ++it)
            earlierParts.insert(*it);
        partsPerTurn.append(parts);
        bytesPerTurn.append(std::accumulate(sizes.cbegin(), sizes.cend(), qsizetype(0)));
    }
    // The throttle may let one more or one fewer growing copy out in a turn; an earlier turn's
    // text would add a whole answer per turn.
    const qsizetype answerBytes = words.size();
    EXPECT_LT(bytesPerTurn.last(), bytesPerTurn.first() + 2 * answerBytes)
        << "bytes per turn, first and last: " << bytesPerTurn.first() << " " << bytesPerTurn.last();
    EXPECT_LE(partsPerTurn.last(), partsPerTurn.first() + 2)
        << "part updates per turn, first and last: " << partsPerTurn.first() << " " << partsPerTurn.last();
    std::cout << "watch part updates per turn:";
    for (int n : std::as_const(partsPerTurn))
        std::cout << ' ' << n;
    std::cout << "\nwatch bytes per turn:";
    for (qsizetype n : std::as_const(bytesPerTurn))
        std::cout << ' ' << n;
    std::cout << std::endl;
}

// The phone comes back after a drop saying how many of the turn's events it holds, and may count
// one more than the Mac sent (its own "interrupted"). Nothing it says it has comes again, and an
// answer it has whole is ended with "done" rather than left open.
TEST_F(RealOpenCodeFollow, AResumeSendsOnlyWhatThePhoneLacksAndEndsPastTheEnd)
{
    const QString turn = u"resumed"_s;
    WireTestClient *client = prompt(turn, u"Please run bash"_s);
    const auto permission = waitForPermission(*client, 45s);
    ASSERT_TRUE(permission.has_value()) << client->kinds().join(u' ').toStdString();
    client->socket().abort();

    // Running, waiting for the user: the phone says it holds one event more than there are.
    const qint64 held = qint64(turns.run(turn)->size()) + 1;
    WireTestClient *resumed = resume(turn, held);
    Wire::Request reply(Wire::RequestKind::permission);
    reply.permissionID = permission->id;
    reply.project = opencode->newProject(turn);
    reply.reply = u"once"_s;
    run(key, u"Phone"_s, reply);
    ASSERT_TRUE(resumed->waitFinished(45s)) << resumed->kinds().join(u' ').toStdString();
    const QList<Wire::Event> buffered = turns.run(turn)->replay();
    ASSERT_TRUE(turns.run(turn)->done());
    ASSERT_GT(qint64(buffered.size()), held) << "the turn went on after the resume";
    QStringList expected, got;
    for (const Wire::Event &e : buffered.mid(held))
        expected.append(QString::fromUtf8(e.encode().value()));
    for (const Wire::Event &e : answer(*resumed))
        got.append(QString::fromUtf8(e.encode().value()));
    EXPECT_EQ(got, expected);

    // Finished: a phone that holds the "done" already, or says it holds more, is answered "done".
    const qint64 count = qint64(buffered.size());
    for (const qint64 from : {count - 1, count, count + 1, count + 1000}) {
        SCOPED_TRACE(from);
        WireTestClient *late = resume(turn, from);
        ASSERT_TRUE(late->waitFinished(10s)) << "the link is left open with nothing to say";
        EXPECT_EQ(answerKinds(*late), QStringList{u"done"_s});
        EXPECT_TRUE(late->finishedAfterDone());
    }
}

// A long answer that OpenCode streams slowly makes dozens of "part" events, each with the whole
// text so far. The finished turn holds that text about once, and every resume, from any index,
// gets the events as they went out live.
TEST_F(RealOpenCodeFollow, ALongSlowAnswerIsHeldOnceAndResumedAsItWentOut)
{
    opencode->stub.wordInterval = 2ms;
    const auto restore = qScopeGuard([] { opencode->stub.wordInterval = 0ms; });
    QString said = u"Long"_s;
    for (int i = 0; i < 1500; ++i)
        said += u" w"_s + QString::number(i);
    const QString turn = u"long"_s;
    WireTestClient *client = prompt(turn, ModelStub::say(said));
    ASSERT_TRUE(client->waitFinished(60s)) << client->kinds().join(u' ').toStdString();
    const QList<Wire::Event> live = answer(*client);
    ASSERT_EQ(answerText(live), said);

    QStringList sent;
    qint64 textOverTime = 0; // what a buffer of whole events would hold of text
    for (const Wire::Event &e : live) {
        sent.append(QString::fromUtf8(e.encode().value()));
        if (e.is(Wire::EventKind::part) && e.part && e.part->text)
            textOverTime += e.part->text->size();
    }
    const LiveTurns::Run *run = turns.run(turn);
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(qsizetype(run->size()), live.size());
    const qint64 held = run->heldTextCharacters();
    std::cout << live.size() << " events; text held " << held << " characters for an answer of " << said.size()
              << ", the events' texts add up to " << textOverTime << std::endl;
    ASSERT_GT(textOverTime, 10 * said.size()) << "the answer did not stream in many steps";
    EXPECT_LE(held, said.size() + said.size() / 10);

    for (qsizetype from = 0; from <= live.size(); ++from) {
        WireTestClient *resumed = resume(turn, from);
        ASSERT_TRUE(resumed->waitFinished(10s)) << "from " << from;
        QStringList got;
        for (const Wire::Event &e : answer(*resumed))
            got.append(QString::fromUtf8(e.encode().value()));
        if (from == live.size())
            EXPECT_EQ(got, QStringList{u"{\"kind\":\"done\"}"_s});
        else
            ASSERT_EQ(got, sent.mid(from)) << "from " << from;
    }
}

} // namespace
} // namespace kestrel
