// The time to the first token of an answer, on two roads to the same real OpenCode (the pinned
// release, answered by the tests' model stub) in one run:
//   direct:  a bare HTTP client that keeps one event stream of the project open across its turns,
//            as a user's own client would, creates a session, posts the prompt, and waits for the
//            first text of the answer on that stream;
//   Kestrel: the app itself (its start-up wiring, headless, as `kestrel --headless` runs, with
//            OpenCode under its own supervisor): a paired device connects to its server over
//            loopback TCP, authenticates, sends "prompt" for a new session once "ready" came,
//            and waits for the first text part.
// Both roads also take the next turn of a conversation: a prompt to a session that already has
// turns behind it (each road keeps one such session, so both sessions' histories grow alike).
// Each is timed from its first connect to the first text it sees. Goal, for a new session and
// for an existing one alike: Kestrel adds at most 15 ms to the direct road (median against
// median). As in the app, opencode.json carries the
// app's own tool server entry (and OpenCode connects to its listener), so a new session gets
// the rules that switch those tools. Both clients run on threads of their own
// with blocking sockets, the model stub on another; the main thread serves Kestrel.
// Needs the OpenCode binary ($KESTREL_TEST_OPENCODE, else the one under .tools).
#include "anchors.h"
#include "app/application.h"
#include "benchlink.h"
#include "host/link/remoteserver.h"
#include "host/mcp/mcpregistry.h"
#include "host/opencode/eventstreamhub.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/reflexiveprobe.h"
#include "kit/wire/messages.h"
#include "support/await.h"
#include "support/childprocesses.h"
#include "support/fakeopencodeserver.h"
#include "support/freeport.h"
#include "support/realopencode.h"
#include "support/stubbedopencode.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdio>
#include <functional>
#include <semaphore>
#include <thread>

namespace {

using namespace kestrel;
using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

constexpr double goalMs = 15;
constexpr auto prompt = "Say hello";

// One blocking loopback TCP connection with a read buffer.
class Socket {
public:
    explicit Socket(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval timeout{30, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~Socket() { ::close(m_fd); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool ok() const { return m_ok; }
    // Ends a read under way on another thread.
    void shutdown() { ::shutdown(m_fd, SHUT_RDWR); }
    bool write(const QByteArray &bytes)
    {
        return m_ok && ::write(m_fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    }
    // Up to and without the delimiter; nothing once the peer closed or after 30 s of silence.
    std::optional<QByteArray> readUntil(QByteArrayView delimiter)
    {
        for (;;) {
            if (const qsizetype end = m_buffer.indexOf(delimiter); end >= 0) {
                QByteArray out = m_buffer.left(end);
                m_buffer.remove(0, end + delimiter.size());
                return out;
            }
            if (!fill())
                return std::nullopt;
        }
    }
    std::optional<QByteArray> readExactly(qsizetype size)
    {
        while (m_buffer.size() < size) {
            if (!fill())
                return std::nullopt;
        }
        QByteArray out = m_buffer.left(size);
        m_buffer.remove(0, size);
        return out;
    }

private:
    bool fill()
    {
        char chunk[16384];
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, n);
        return true;
    }

    int m_fd = -1;
    bool m_ok = false;
    QByteArray m_buffer;
};

// A minimal HTTP/1.1 client over one kept-alive connection: enough of OpenCode's answers
// (a length, or chunks) and of its event stream.
class Http {
public:
    Http(quint16 port, QByteArray authorization) : m_socket(port), m_authorization(std::move(authorization)) {}
    void shutdown() { m_socket.shutdown(); }

    bool send(const char *method, const QByteArray &target, const QByteArray &body = {})
    {
        QByteArray head = QByteArray(method) + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                          m_authorization + "\r\n";
        if (qstrcmp(method, "POST") == 0)
            head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        else
            head += "Accept: text/event-stream\r\n";
        return m_socket.write(head + "\r\n" + body);
    }
    // The status and whether the body comes in chunks; the body is read separately.
    std::optional<int> head()
    {
        const auto head = m_socket.readUntil("\r\n\r\n");
        if (!head)
            return std::nullopt;
        const QList<QByteArray> lines = head->split('\n');
        m_chunked = false;
        m_length = 0;
        for (const QByteArray &raw : lines.mid(1)) {
            const QByteArray line = raw.trimmed().toLower();
            if (line.startsWith("transfer-encoding:") && line.contains("chunked"))
                m_chunked = true;
            else if (line.startsWith("content-length:"))
                m_length = line.mid(15).trimmed().toLongLong();
        }
        return lines.value(0).split(' ').value(1).toInt();
    }
    // The next piece of the body: the whole of a sized body, or one chunk (empty at the end).
    std::optional<QByteArray> piece()
    {
        if (!m_chunked)
            return m_socket.readExactly(std::exchange(m_length, 0));
        const auto size = m_socket.readUntil("\r\n");
        if (!size)
            return std::nullopt;
        bool ok = false;
        const qsizetype length = size->trimmed().toLongLong(&ok, 16);
        if (!ok)
            return std::nullopt;
        auto data = m_socket.readExactly(length);
        if (!data || !m_socket.readExactly(2))
            return std::nullopt;
        return data;
    }
    std::optional<QByteArray> body()
    {
        QByteArray out;
        for (;;) {
            auto next = piece();
            if (!next)
                return std::nullopt;
            if (next->isEmpty() || !m_chunked)
                return out + *next;
            out += *next;
        }
    }

private:
    Socket m_socket;
    QByteArray m_authorization;
    bool m_chunked = false;
    qint64 m_length = 0;
};

// The events of a stream as they come, one JSON object per "data:" line.
class EventReader {
public:
    explicit EventReader(Http &http) : m_http(http) {}
    std::optional<QJsonObject> next()
    {
        for (;;) {
            if (const qsizetype end = m_pending.indexOf('\n'); end >= 0) {
                QByteArray line = m_pending.left(end);
                m_pending.remove(0, end + 1);
                if (line.startsWith("data: "))
                    return QJsonDocument::fromJson(line.mid(6)).object();
                continue;
            }
            const auto piece = m_http.piece();
            if (!piece || piece->isEmpty())
                return std::nullopt;
            m_pending += *piece;
        }
    }

private:
    Http &m_http;
    QByteArray m_pending;
};

struct Road {
    Clock::time_point start;
    QString session;
    std::optional<double> firstToken; // seconds from the first connect
    QString failure;
};

// Follows the project's events on one long-lived stream, read on a thread of its own, noting
// for each session when OpenCode took its prompt (its user message appeared), when the first
// text of the answer came and whether it went idle. The direct road reads its answers here, as
// a client that keeps its stream open does; both roads' "taken" times come from here too: the
// part of a road in front of OpenCode, without the model's time, which varies far more than
// what either road adds.
class ProjectEvents {
public:
    struct Seen {
        std::optional<Clock::time_point> taken;
        std::optional<Clock::time_point> firstToken;
        bool idle = false;
    };

    ProjectEvents(const OpenCodeAdapter &adapter, const QString &directory)
        : m_http(quint16(adapter.port()), adapter.authorization().value_or(QByteArray()))
    {
        m_http.send("GET", "/event?directory=" + OpenCodeAdapter::encodeQueryValue(directory));
        m_open = m_http.head() == 200;
        if (m_open)
            m_thread = std::thread([this] { follow(); });
    }
    ~ProjectEvents()
    {
        // A thread left reading would touch the connection after it went.
        m_stop = true;
        m_http.shutdown();
        if (m_thread.joinable())
            m_thread.join();
    }
    bool open() const { return m_open; }
    // Forgets what was seen of a session, before its next turn.
    void forget(const QString &session)
    {
        std::lock_guard lock(m_mutex);
        m_seen.remove(session);
    }

    // What was seen of the session once `enough` holds of it, or after `limit`.
    Seen waitFor(const QString &session, const std::function<bool(const Seen &)> &enough,
                 std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return enough(m_seen.value(session)); });
        return m_seen.value(session);
    }

private:
    void follow()
    {
        EventReader reader(m_http);
        while (!m_stop) {
            const auto event = reader.next();
            if (!event)
                return;
            const auto now = Clock::now();
            const QString type = event->value(u"type").toString();
            const QJsonObject props = event->value(u"properties").toObject();
            const QJsonObject info = props.value(u"info").toObject();
            const QJsonObject part = props.value(u"part").toObject();
            std::lock_guard lock(m_mutex);
            if (type == u"message.updated" && info.value(u"role").toString() == u"user") {
                m_userMessages.insert(info.value(u"id").toString());
                Seen &seen = m_seen[info.value(u"sessionID").toString()];
                if (!seen.taken)
                    seen.taken = now;
            } else if (type == u"message.part.delta" && props.value(u"field").toString() == u"text" &&
                       !m_userMessages.contains(props.value(u"messageID").toString()) &&
                       !props.value(u"delta").toString().isEmpty()) {
                Seen &seen = m_seen[props.value(u"sessionID").toString()];
                if (!seen.firstToken)
                    seen.firstToken = now;
            } else if (type == u"message.part.updated" && part.value(u"type").toString() == u"text" &&
                       !m_userMessages.contains(part.value(u"messageID").toString()) &&
                       !part.value(u"text").toString().isEmpty()) {
                Seen &seen = m_seen[part.value(u"sessionID").toString()];
                if (!seen.firstToken)
                    seen.firstToken = now;
            } else if (type == u"session.idle") {
                m_seen[props.value(u"sessionID").toString()].idle = true;
            } else {
                continue;
            }
            m_changed.notify_all();
        }
    }

    Http m_http;
    bool m_open = false;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QHash<QString, Seen> m_seen;
    QSet<QString> m_userMessages;
};

// Straight to OpenCode over the project's kept stream: the session is made (unless one is given),
// the prompt goes, and the road ends at the session's idle so that turns never overlap.
Road direct(const OpenCodeAdapter &adapter, const QString &directory, ProjectEvents &events,
            const QString &existing = {})
{
    Road road;
    const QByteArray query = "?directory=" + OpenCodeAdapter::encodeQueryValue(directory);
    const auto start = road.start = Clock::now();
    Http calls(quint16(adapter.port()), adapter.authorization().value_or(QByteArray()));
    if (existing.isEmpty()) {
        if (!calls.send("POST", "/session" + query, "{}")) {
            road.failure = u"connect"_s;
            return road;
        }
        const auto created = calls.head();
        const auto session = calls.body();
        if (created != 200 || !session) {
            road.failure = u"session %1"_s.arg(created.value_or(0));
            return road;
        }
        road.session = QJsonDocument::fromJson(*session).object().value(u"id").toString();
    } else {
        road.session = existing;
    }
    const QString id = road.session;
    const QJsonObject body{{u"parts"_s, QJsonArray{QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, QString::fromLatin1(prompt)}}}}};
    if (!calls.send("POST", "/session/" + id.toUtf8() + "/prompt_async" + query,
                    QJsonDocument(body).toJson(QJsonDocument::Compact))) {
        road.failure = u"prompt"_s;
        return road;
    }
    const auto posted = calls.head();
    if (!posted || *posted / 100 != 2 || !calls.body()) {
        road.failure = u"prompt answered %1"_s.arg(posted.value_or(0));
        return road;
    }
    const auto seen = events.waitFor(id, [](const ProjectEvents::Seen &s) { return s.idle; }, std::chrono::seconds(30));
    if (!seen.idle)
        road.failure = u"no idle within 30 s"_s;
    else if (seen.firstToken)
        road.firstToken = std::chrono::duration<double>(*seen.firstToken - start).count();
    else
        road.failure = u"idle without text"_s;
    return road;
}

// Through Kestrel, as a paired device (to the given session, else a new one); the road ends at
// "done".
Road throughKestrel(quint16 port, const QByteArray &key, const QString &directory, const QString &existing = {})
{
    Road road;
    bench::BenchLink link(port);
    const auto start = road.start = link.start();
    if (!link.authenticate(key)) {
        road.failure = u"no challenge"_s;
        return road;
    }
    Wire::Request request(Wire::RequestKind::prompt);
    request.turn = QUuid::createUuid().toString(QUuid::WithoutBraces);
    request.project = directory;
    request.text = QString::fromLatin1(prompt);
    if (!existing.isEmpty())
        request.session = road.session = existing;
    while (const auto event = link.nextEvent()) {
        if (event->is(Wire::EventKind::ready)) {
            link.send(request);
        } else if (event->is(Wire::EventKind::status) && event->session && road.session.isEmpty()) {
            road.session = *event->session;
        } else if (event->is(Wire::EventKind::part) && !road.firstToken && event->part &&
                   event->part->type == u"text" && !event->part->text.value_or(QString()).isEmpty()) {
                road.firstToken = std::chrono::duration<double>(Clock::now() - start).count();
        } else if (event->is(Wire::EventKind::failed)) {
            road.failure = event->text.value_or(u"failed"_s);
        } else if (event->is(Wire::EventKind::done)) {
            if (!road.firstToken && road.failure.isEmpty())
                road.failure = u"done without text"_s;
            return road;
        }
    }
    road.failure = u"the link closed, or a line did not open"_s;
    return road;
}

struct Peer {
    MemoryKeychain keychain;
    DeviceIdentity identity{keychain};
};

// The app as its headless start wires it, in this process and its own XDG home, with one paired
// phone; its OpenCode (under the app's own supervisor) answered by the model stub.
struct Setup {
    // Writes the global opencode.json that names the stub; its own supervisor is never started.
    test::StubbedOpenCode opencode;
    bool running = false;
    QString project;
    Peer phone;
    QByteArray key;
    std::unique_ptr<Application> app;
    std::unique_ptr<ProjectEvents> events;
    // Milliseconds from each road's start until OpenCode took its prompt, and until its first
    // token, one per turn.
    std::map<std::string, std::vector<double>> toPrompt;
    std::map<std::string, std::vector<double>> toFirstToken;
    // The session each road's next turn of a conversation goes to, once it has one.
    std::map<std::string, QString> conversation;
    // Event connections the app opened during each road's turns.
    std::map<std::string, quint64> connectionsOpened;

    // The model stub answers on a thread of its own, as a model elsewhere would: on the main
    // thread its answers would wait behind Kestrel's own work and count against Kestrel.
    QThread stubThread;

    Setup()
    {
        opencode.stub.moveToThread(&stubThread);
        stubThread.start();
        if (!test::StubbedOpenCode::installed())
            return;
        Settings &settings = Settings::shared();
        settings.setString(u"OpenCodeBinary"_s, test::realOpenCode());
        settings.setInteger(QString(RemoteServer::portKey), test::freeLoopbackPort());
        settings.setInteger(QString(McpRegistry::toolServerPortKey), test::freeLoopbackPort());
        // The punched road's address probe stays on this machine.
        settings.setString(QString(ReflexiveProbe::serversKey), u"127.0.0.1:%1"_s.arg(test::freeLoopbackPort()));
        const QByteArray phoneKey = phone.identity.agreementKey().value().publicKey();
        PairingStore::shared().add(PairedPeer{u"PHONE"_s, u"Phone"_s, DeviceRole::phone, phoneKey, Date::now(), false});
        key = phone.identity.channelKey(DeviceIdentity::shared().agreementKey().value().publicKey()).value();

        app = std::make_unique<Application>();
        test::FakeOpenCodeServer::waitUntil(
            [&] {
                const auto kind = app->opencode().state().kind;
                return kind == OpenCodeProcess::State::Kind::running || kind == OpenCodeProcess::State::Kind::failed;
            },
            std::chrono::seconds(90));
        running = app->opencode().state().kind == OpenCodeProcess::State::Kind::running && app->server().serverPort() != 0;
        if (!running)
            return;
        project = opencode.newProject(u"bench"_s);
        events = std::make_unique<ProjectEvents>(*app->opencode().adapter(), project);
        running = events->open();
    }

    ~Setup()
    {
        events.reset();
        if (app) {
            app->opencode().stop();
            test::waitForNoChildren(std::chrono::seconds(15));
            app.reset();
        }
        QMetaObject::invokeMethod(
            &opencode.stub, [this] { opencode.stub.moveToThread(QCoreApplication::instance()->thread()); },
            Qt::BlockingQueuedConnection);
        stubThread.quit();
        stubThread.wait();
    }

    QString stateText() const
    {
        return app ? app->opencode().state().text() : QString::fromStdString(test::StubbedOpenCode::skipReason());
    }

    // Made in main, after the application object and gone before it.
    static inline Setup *current = nullptr;
    static Setup &get() { return *current; }
};

// Runs one road on a thread of its own while the main thread serves.
Road runRoad(const std::function<Road()> &road)
{
    Road out;
    QEventLoop loop;
    std::thread client([&] {
        out = road();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    client.join();
    return out;
}

void timeRoad(benchmark::State &state, const std::string &name, const std::function<Road()> &road)
{
    Setup &setup = Setup::get();
    if (!setup.running) {
        state.SkipWithError(("OpenCode did not start: " + setup.stateText().toStdString()).c_str());
        return;
    }
    for (auto _ : state) {
        const quint64 opened = EventStreamHub::shared().openedCount();
        const Road result = runRoad(road);
        setup.connectionsOpened[name] += EventStreamHub::shared().openedCount() - opened;
        if (!result.firstToken) {
            state.SkipWithError(result.failure.toStdString().c_str());
            return;
        }
        state.SetIterationTime(*result.firstToken);
        setup.toFirstToken[name].push_back(*result.firstToken * 1e3);
        // The taken time may trail the road a little.
        const auto seen = setup.events->waitFor(
            result.session, [](const ProjectEvents::Seen &s) { return s.taken.has_value(); }, std::chrono::seconds(2));
        if (seen.taken)
            setup.toPrompt[name].push_back(std::chrono::duration<double, std::milli>(*seen.taken - result.start).count());
    }
}

void BM_FirstToken_Direct(benchmark::State &state)
{
    Setup &setup = Setup::get();
    const auto adapter = setup.app ? setup.app->opencode().adapter() : std::nullopt;
    timeRoad(state, "direct", [&] { return adapter ? direct(*adapter, setup.project, *setup.events) : Road{}; });
}

void BM_FirstToken_Kestrel(benchmark::State &state)
{
    Setup &setup = Setup::get();
    timeRoad(state, "Kestrel", [&] { return throughKestrel(setup.app->server().serverPort(), setup.key, setup.project); });
}

// The next turn of a conversation: the road's session, made by an untimed first turn.
void timeExistingRoad(benchmark::State &state, const std::string &name,
                      const std::function<Road(const QString &session)> &road)
{
    Setup &setup = Setup::get();
    QString &session = setup.conversation[name];
    if (setup.running && session.isEmpty()) {
        const Road first = runRoad([&] { return road({}); });
        if (first.session.isEmpty() || !first.firstToken) {
            state.SkipWithError(("the conversation's first turn failed: " + first.failure.toStdString()).c_str());
            return;
        }
        session = first.session;
    }
    timeRoad(state, name, [&] {
        // The session's last turn was seen to its end; what this one brings starts afresh.
        setup.events->forget(session);
        return road(session);
    });
}

void BM_FirstToken_DirectExisting(benchmark::State &state)
{
    Setup &setup = Setup::get();
    const auto adapter = setup.app ? setup.app->opencode().adapter() : std::nullopt;
    timeExistingRoad(state, "direct, existing session", [&](const QString &session) {
        return adapter ? direct(*adapter, setup.project, *setup.events, session) : Road{};
    });
}

void BM_FirstToken_KestrelExisting(benchmark::State &state)
{
    Setup &setup = Setup::get();
    timeExistingRoad(state, "Kestrel, existing session", [&](const QString &session) {
        return throughKestrel(setup.app->server().serverPort(), setup.key, setup.project, session);
    });
}

BENCHMARK(BM_FirstToken_Direct)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstToken_Kestrel)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstToken_DirectExisting)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstToken_KestrelExisting)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qputenv(variable, home.path().toLocal8Bit());
    qputenv("QT_LOGGING_RULES", "kestrel.*.info=false;kestrel.*.debug=false");
    QCoreApplication app(argc, argv);
    auto setup = std::make_unique<Setup>();
    Setup::current = setup.get();
    // The first turn of a folder starts OpenCode's instance for it; neither road pays that.
    if (setup->running) {
        runRoad([&] { return throughKestrel(setup->app->server().serverPort(), setup->key, setup->project); });
        // Without the entry connected the road would skip the rules a new session gets in the app.
        const auto servers = test::await(setup->app->opencode().adapter()->mcpServers(setup->project));
        std::printf("the app's tool server in OpenCode: %s\n",
                    servers && servers->contains(u"kestrel"_s)
                        ? qPrintable(McpRegistry::statusText(servers->value(u"kestrel"_s).status,
                                                             servers->value(u"kestrel"_s).error))
                        : "missing");
    }
    const auto manual = [](const char *benchmark) { return std::string(benchmark) + "/iterations:16/manual_time"; };
    kestrel::bench::MedianReporter reporter(
        {{"Kestrel beside OpenCode straight, new session", manual("BM_FirstToken_Direct"), manual("BM_FirstToken_Kestrel")},
         {"Kestrel beside OpenCode straight, existing session", manual("BM_FirstToken_DirectExisting"),
          manual("BM_FirstToken_KestrelExisting")}});
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter);
    // The goal is judged on the medians of single turns: a repetition's mean moves by several
    // milliseconds when one turn meets a pause of OpenCode's. Single turns of either road spread
    // over some 100 ms (OpenCode's own work), hence 144 of them per road.
    using kestrel::bench::medianOf;
    for (const char *kind : {"", ", existing session"}) {
        const std::string direct = std::string("direct") + kind, kestrel = std::string("Kestrel") + kind;
        const std::string turn = *kind ? "an existing session" : "a new session";
        const double directFirst = medianOf(setup->toFirstToken[direct]);
        const double kestrelFirst = medianOf(setup->toFirstToken[kestrel]);
        const size_t turns = setup->toFirstToken[kestrel].size();
        if (directFirst > 0 && kestrelFirst > 0) {
            std::printf("first token, %s: Kestrel %.1f ms beside %.1f ms straight (medians of %zu and %zu turns)\n",
                        turn.c_str(), kestrelFirst, directFirst, turns, setup->toFirstToken[direct].size());
            kestrel::bench::verdict("what Kestrel adds to the first token, " + turn, kestrelFirst - directFirst,
                                    kestrel::bench::Bound::atMost, goalMs, " ms", int(turns));
        }
        const double directTaken = medianOf(setup->toPrompt[direct]);
        const double kestrelTaken = medianOf(setup->toPrompt[kestrel]);
        if (directTaken > 0 && kestrelTaken > 0)
            std::printf("until OpenCode took the prompt, %s: Kestrel %.1f ms beside %.1f ms straight (adds %.1f ms)\n",
                        turn.c_str(), kestrelTaken, directTaken, kestrelTaken - directTaken);
        // The app keeps its event stream between turns; every connection it opened shows here.
        std::printf("event connections the app opened for %zu turns on %s: %llu\n", turns, turn.c_str(),
                    static_cast<unsigned long long>(setup->connectionsOpened[kestrel]));
    }
    Setup::current = nullptr;
    setup.reset();
    return status;
}
