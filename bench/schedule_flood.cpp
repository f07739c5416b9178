// A thousand scheduled tasks due in the same minute, seen as a paired phone sees the server over
// loopback TCP, with the scheduler running every run through the turn engine against an OpenCode
// that answers each prompt after a pause (a stand-in on a thread of its own that speaks the
// HTTP API and event stream: a session made, the prompt taken, the session idle a moment later).
//
// First `schedule.save` is timed with 10 tasks stored and then with 1,000, on one link, each the
// median of its repetitions. Then every task is put on "* * * * *" and the flood passes two due
// minutes while a phone asks "status" every 50 ms, each request on a link of its own as a phone
// makes it (timed from the connect to the "done"). Goals:
//   - `schedule.save` at 1,000 tasks within 2x its time at 10;
//   - every "status" answered within 100 ms, throughout;
//   - every task run (at OpenCode) or waiting its turn, and the runs started in the order the
//     tasks fell due (within the runs that start together);
//   - no task "missed" while a run of its own still waits: the only misses are of the runs in
//     flight at the second minute.
// Run it for about two and a half minutes; it picks its own moments on the wall clock.
// `--saves-only` times the saves alone.
#include "benchlink.h"
#include "benchserver.h"
#include "verdict.h"
#include "host/schedule/scheduler.h"
#include "host/turns/adapterturnbackend.h"
#include "kit/core/keychain.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/wire/messages.h"
#include "kit/wire/securechannel.h"
#include "kit/wire/squeeze.h"
#include "support/fakeopencodeserver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace kestrel;
using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

constexpr int floodTasks = 1000;
constexpr int fewTasks = 10;
constexpr int saveRepetitions = 21;
constexpr auto turnTime = std::chrono::milliseconds(400);
constexpr auto statusEvery = std::chrono::milliseconds(50);

// The OpenCode side: sessions made on request, a prompt taken at once and its session idle
// `turnTime` later on the event stream, and the order the prompts came in.
class PausingOpenCode : public QObject {
public:
    void start()
    {
        m_server = new test::FakeOpenCodeServer(0, this);
        using test::FakeReply;
        using test::FakeRequest;
        m_server->route("POST", u"/session"_s, [this](const FakeRequest &) {
            return FakeReply::json(QJsonObject{{u"id"_s, u"ses_%1"_s.arg(++m_sessions)}});
        });
        m_server->route("GET", u"/config/providers"_s,
                        FakeReply::json(QJsonObject{
                            {u"providers"_s, QJsonArray{QJsonObject{{u"id"_s, u"prov"_s},
                                                                    {u"name"_s, u"Provider"_s},
                                                                    {u"models"_s, QJsonObject{{u"mod"_s, QJsonObject{}}}}}}},
                            {u"default"_s, QJsonObject{{u"prov"_s, u"mod"_s}}}}));
        m_server->route("GET", u"/permission"_s, FakeReply::json(QJsonArray{}));
        m_server->route("GET", u"/question"_s, FakeReply::json(QJsonArray{}));
        m_server->route("GET", u"/mcp"_s, FakeReply::json(QJsonObject{}));
        m_server->setFallback([this](const FakeRequest &request) {
            const QStringList parts = request.path.split(u'/');
            // /session/<id>/prompt_async
            if (request.method == "POST" && parts.size() == 4 && parts[1] == u"session" && parts[3] == u"prompt_async") {
                const QString text =
                    request.json().toObject().value(u"parts"_s).toArray().at(0).toObject().value(u"text"_s).toString();
                {
                    const std::lock_guard lock(m_mutex);
                    m_prompts.push_back(text.section(u' ', 1, 1).chopped(1).toInt()); // "Task 17: …"
                }
                const QString session = parts[2];
                const QString directory = request.queryValue(u"directory").value_or(QString());
                QTimer::singleShot(turnTime, this, [this, session, directory] {
                    const QJsonObject idle{{u"type"_s, u"session.idle"_s},
                                           {u"properties"_s, QJsonObject{{u"sessionID"_s, session}}}};
                    m_server->sendEvent(idle);
                });
                return FakeReply::empty();
            }
            if (request.method == "GET" && parts.size() >= 3 && parts[1] == u"session") {
                if (parts.size() == 3)
                    return FakeReply::json(QJsonObject{{u"id"_s, parts[2]}});
                return FakeReply::json(QJsonArray{});
            }
            return FakeReply::json(QJsonObject{{u"name"_s, u"NotFoundError"_s},
                                               {u"data"_s, QJsonObject{{u"message"_s, u"not found"_s}}}},
                                   404);
        });
        m_port = m_server->port();
    }
    quint16 port() const { return m_port; }
    std::vector<int> prompts() const
    {
        const std::lock_guard lock(m_mutex);
        return m_prompts;
    }

private:
    test::FakeOpenCodeServer *m_server = nullptr;
    std::atomic<quint16> m_port = 0;
    int m_sessions = 0;
    mutable std::mutex m_mutex;
    std::vector<int> m_prompts; // the task number of each prompt, in arrival order
};

ScheduledTask taskNumber(int i, const QString &project, const QString &cron)
{
    ScheduledTask task;
    task.id = u"task-%1"_s.arg(i, 4, 10, QChar(u'0'));
    task.name = u"Task %1"_s.arg(i);
    task.project = project;
    task.prompt = u"Task %1: tidy the changelog and say what changed"_s.arg(i);
    task.cron = cron;
    return task;
}

// Runs the main loop until `done` holds, looked at every 20 ms; the loop sleeps between events
// as the program's own does.
void serveUntil(const std::function<bool()> &done)
{
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    look.start(20);
    if (!done())
        loop.exec();
}

// One request as a phone makes it: a link of its own (connect, challenge, auth, "ready"), the
// request, its answer to "done". The milliseconds from the connect to the "done", or a negative
// number when the link broke or the answer was a failure.
// `answerMs`, when given, gets the part from the request sent to the "done".
double timedRequest(quint16 port, const QByteArray &key, const Wire::Request &request, double *answerMs = nullptr)
{
    bench::BenchLink link(port, nullptr, std::chrono::seconds(10));
    if (!link.authenticate(key) || !link.nextEvent())
        return -1;
    const auto sent = Clock::now();
    if (!link.send(request))
        return -1;
    bool failed = false;
    for (;;) {
        const auto event = link.nextEvent();
        if (!event)
            return -1;
        failed |= event->is(Wire::EventKind::failed);
        if (event->is(Wire::EventKind::done)) {
            if (answerMs)
                *answerMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            return failed ? -1 : std::chrono::duration<double, std::milli>(Clock::now() - link.start()).count();
        }
    }
}

// One machine as a phone sees it: its stores, its scheduler, its server, and the phone's key.
struct Mac {
    bench::BenchMachine machine;
    QString project = machine.dir.filePath(u"project"_s);
    MemoryKeychain phoneKeychain;
    DeviceIdentity phone{phoneKeychain};
    QByteArray key = machine.pair(u"PHONE"_s, u"Phone"_s, phone);
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<RemoteServer> server;

    explicit Mac(quint16 opencodePort)
    {
        QDir().mkpath(project);
        const auto adapter = [opencodePort] { return std::optional(OpenCodeAdapter(opencodePort)); };
        SchedulerOptions options;
        options.settings = &machine.settings;
        scheduler = std::make_unique<Scheduler>(
            [adapter]() -> std::shared_ptr<TurnBackend> { return std::make_shared<AdapterTurnBackend>(*adapter()); },
            options);
        auto env = std::make_shared<ServerEnvironment>();
        env->adapter = adapter;
        env->scheduler = scheduler.get();
        server = bench::startBenchServer(machine, env);
    }
    quint16 port() const { return server->serverPort(); }
    bool keep(const ScheduledTask &task)
    {
        auto saved = scheduler->save(task);
        if (!saved)
            std::printf("a task was refused: %s\n", qPrintable(saved.error().message));
        return saved.ok();
    }
};

// Saves of a task already stored (its name changed each time) on both machines in turn, on a
// client thread while the main thread serves: each one's median, in milliseconds, or negative
// when a save failed.
std::pair<double, double> medianSaveMs(Mac &first, const ScheduledTask &firstTask, Mac &second,
                                       const ScheduledTask &secondTask)
{
    std::vector<double> firstTimes, secondTimes, firstAnswers, secondAnswers;
    std::atomic<bool> finished = false;
    bool broke = false;
    std::thread client([&] {
        for (int i = 0; i < saveRepetitions && !broke; ++i) {
            for (auto [mac, stored, times] : {std::tuple{&first, &firstTask, &firstTimes},
                                              std::tuple{&second, &secondTask, &secondTimes}}) {
                Wire::Request save(Wire::RequestKind::scheduleSave);
                ScheduledTask task = *stored;
                task.name = u"Renamed %1"_s.arg(i);
                save.task = task;
                double answer = 0;
                const double ms = timedRequest(mac->port(), mac->key, save, &answer);
                broke |= ms < 0;
                times->push_back(ms);
                (mac == &first ? firstAnswers : secondAnswers).push_back(answer);
            }
        }
        finished = true;
    });
    serveUntil([&] { return finished.load(); });
    client.join();
    if (broke) {
        std::printf("a save failed or its link broke\n");
        return {-1, -1};
    }
    std::printf("  from the request to the \"done\": %.2f ms and %.2f ms (medians)\n", bench::medianOf(firstAnswers),
                bench::medianOf(secondAnswers));
    return {bench::medianOf(firstTimes), bench::medianOf(secondTimes)};
}

// Where an answer's time goes, on this thread: the "schedules" event of the tasks encoded,
// compressed and sealed as the server makes its line, and opened and read as a phone does.
void printAnswerCosts(const QList<ScheduledTask> &tasks)
{
    const auto channel = Wire::SecureChannel::derive(QByteArray(32, 'k'), u"server"_s, u"client"_s);
    if (!channel)
        return;
    Wire::Event event(Wire::EventKind::schedules);
    event.tasks = tasks;
    event.timeZone = u"UTC"_s;
    constexpr int times = 21;
    std::vector<double> encode, compress, seal, open, decode;
    qsizetype jsonBytes = 0, lineBytes = 0;
    for (int i = 0; i < times; ++i) {
        auto at = Clock::now();
        const auto lap = [&](std::vector<double> &into) {
            const auto now = Clock::now();
            into.push_back(std::chrono::duration<double, std::milli>(now - at).count());
            at = now;
        };
        const QByteArray json = event.encode().valueOr(QByteArray());
        lap(encode);
        const QByteArray squeezed = Wire::Squeeze::compress(json);
        lap(compress);
        const QByteArray line = channel->seal(squeezed).value_or(QByteArray());
        lap(seal);
        const auto opened = channel->open(line.trimmed());
        const auto inflated = opened ? Wire::Squeeze::decompress(*opened) : std::nullopt;
        lap(open);
        const bool read = inflated && Wire::Event::decode(*inflated).ok();
        lap(decode);
        jsonBytes = json.size();
        lineBytes = read ? line.size() : -1;
    }
    std::printf("  the answer of %lld tasks: %lld bytes of JSON, a line of %lld; encoded %.2f ms, compressed %.2f ms, "
                "sealed %.2f ms; opened and inflated %.2f ms, read %.2f ms (medians of %d)\n",
                qint64(tasks.size()), qint64(jsonBytes), qint64(lineBytes), bench::medianOf(encode),
                bench::medianOf(compress), bench::medianOf(seal), bench::medianOf(open), bench::medianOf(decode), times);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(variable, home.path().toLocal8Bit());
    qputenv("QT_LOGGING_RULES", "kestrel.*.info=false;kestrel.*.debug=false;kestrel.turns.warning=false");
    QCoreApplication app(argc, argv);

    QThread opencodeThread;
    PausingOpenCode opencode;
    opencode.moveToThread(&opencodeThread);
    opencodeThread.start();
    QMetaObject::invokeMethod(&opencode, [&] { opencode.start(); }, Qt::BlockingQueuedConnection);
    const quint16 opencodePort = opencode.port();

    // One machine keeps 10 tasks, the other 1,000; none is due meanwhile (once a year, at a
    // minute long past). Their saves take turns, so both meet the disk as it is at the moment.
    Mac few(opencodePort);
    Mac many(opencodePort);
    bool met = true;
    const QString never = u"0 0 1 1 *"_s;
    for (int i = 0; i < fewTasks; ++i)
        met &= few.keep(taskNumber(i, few.project, never));
    for (int i = 0; i < floodTasks; ++i)
        met &= many.keep(taskNumber(i, many.project, never));
    const auto [fewMs, manyMs] = medianSaveMs(few, taskNumber(fewTasks / 2, few.project, never), many,
                                              taskNumber(floodTasks / 2, many.project, never));
    std::printf("schedule.save, from the connect to the \"done\": %.2f ms at %d tasks, %.2f ms at %d (medians of %d, "
                "in turns)\n",
                fewMs, fewTasks, manyMs, floodTasks, saveRepetitions);
    printAnswerCosts(few.scheduler->tasks());
    printAnswerCosts(many.scheduler->tasks());
    met &= fewMs > 0 && manyMs > 0;
    met &= bench::verdict("schedule.save at 1,000 tasks beside its time at 10", manyMs / fewMs, bench::Bound::atMost, 2,
                          "x", saveRepetitions);

    if (QCoreApplication::arguments().contains(u"--saves-only"_s)) {
        opencodeThread.quit();
        opencodeThread.wait();
        return met ? 0 : 1;
    }

    // Every task on every minute, saved well before the minute turns (the next due minute is at
    // least 20 s away), so that they all fall due in the same check.
    const auto secondOfMinute = [] { return QDateTime::currentDateTime().time().second(); };
    serveUntil([&] { return secondOfMinute() < 40; });
    for (int i = 0; i < floodTasks; ++i)
        met &= many.keep(taskNumber(i, many.project, u"* * * * *"_s));
    const QDateTime firstDue = QDateTime::fromSecsSinceEpoch(
        (QDateTime::currentSecsSinceEpoch() / 60 + 1) * 60);
    // Past the second due minute, with time for its check.
    const QDateTime end = firstDue.addSecs(65);

    std::vector<double> statusMs;
    std::atomic<bool> finished = false;
    bool broke = false;
    std::thread asker([&] {
        while (QDateTime::currentDateTime() < end) {
            const auto next = Clock::now() + statusEvery;
            const double ms = timedRequest(many.port(), many.key, Wire::Request(Wire::RequestKind::status));
            if (ms < 0) {
                broke = true;
                break;
            }
            statusMs.push_back(ms);
            std::this_thread::sleep_until(next);
        }
        finished = true;
    });
    serveUntil([&] { return finished.load(); });
    asker.join();

    const double worstStatus = statusMs.empty() ? -1 : *std::max_element(statusMs.begin(), statusMs.end());
    std::printf("status: %zu answers, median %.2f ms, worst %.2f ms%s\n", statusMs.size(), bench::medianOf(statusMs),
                worstStatus, broke ? " (the link broke)" : "");
    met &= !broke;
    met &= bench::verdict("status answered throughout the flood, the slowest", worstStatus, bench::Bound::atMost, 100,
                          " ms");

    // What each task shows, and what OpenCode got.
    many.scheduler->waitUntilStored();
    const std::vector<int> prompts = opencode.prompts();
    std::vector<bool> prompted(floodTasks, false);
    for (const int number : prompts) {
        if (number >= 0 && number < floodTasks)
            prompted[size_t(number)] = true;
    }
    int ran = 0, queued = 0, missedOwn = 0, missedInFlight = 0, unaccounted = 0;
    for (int i = 0; i < floodTasks; ++i) {
        const ScheduledTask &task = many.scheduler->tasks().at(i);
        const QString outcome = task.lastOutcome.value_or(QString());
        if (outcome == Scheduler::queuedWord())
            ++queued;
        else if (prompted[size_t(i)] || outcome == Scheduler::runningWord())
            ++ran; // a run just started may not have reached OpenCode yet
        else
            ++unaccounted;
        if (outcome == u"missed") {
            if (task.lastError == Scheduler::previousRunText() && many.scheduler->isRunning(task.id))
                ++missedInFlight;
            else
                ++missedOwn;
        }
    }
    // The order the first runs reached OpenCode: each task's place among them against its
    // number, within the runs that start together.
    std::vector<int> firsts;
    std::vector<bool> seen(floodTasks, false);
    for (const int number : prompts) {
        if (number >= 0 && number < floodTasks && !seen[size_t(number)]) {
            seen[size_t(number)] = true;
            firsts.push_back(number);
        }
    }
    int outOfTurn = 0;
    for (size_t place = 0; place < firsts.size(); ++place) {
        if (std::abs(firsts[place] - int(place)) >= Scheduler::maxRunsAtOnce)
            ++outOfTurn;
    }
    std::printf("tasks: %d ran, %d waiting, %d neither; %zu prompts reached OpenCode; %d missed while a run of their "
                "own was in flight, %d otherwise\n",
                ran, queued, unaccounted, prompts.size(), missedInFlight, missedOwn);
    met &= bench::verdict("tasks neither run nor waiting", unaccounted, bench::Bound::atMost, 0);
    met &= bench::verdict("first runs started out of their turn", outOfTurn, bench::Bound::atMost, 0);
    met &= bench::verdict("tasks missed other than for a run of their own in flight", missedOwn, bench::Bound::atMost,
                          0);

    opencodeThread.quit();
    opencodeThread.wait();
    return met ? 0 : 1;
}
