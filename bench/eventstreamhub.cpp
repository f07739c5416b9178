// Events through the shared event hub: 100,000 small server-sent events from a local server to
// one and to eight subscribers (events per second), and the latency the hub adds to one event
// on its way from the server's socket to a subscriber, against a bare socket reader.
// Goal: the subscribers of one address share one connection, however many they are (the server
// counts the connections it accepted). The rates and latencies are figures without a goal.
#include "anchors.h"
#include "host/opencode/eventstreamhub.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int eventCount = 100000;

// A server-sent event stream on 127.0.0.1: answers any request with a chunked event-stream head.
class StreamServer {
public:
    StreamServer()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++m_accepted;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_request += socket->readAll();
                    if (!m_request.contains("\r\n\r\n"))
                        return;
                    m_request.clear();
                    socket->write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
                    m_stream = socket;
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QByteArray url() const { return "http://127.0.0.1:" + QByteArray::number(m_server.serverPort()) + "/event?directory=/b"; }
    quint16 port() const { return m_server.serverPort(); }
    QTcpSocket *stream() const { return m_stream; }
    void send(const QByteArray &bytes)
    {
        m_stream->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
        m_stream->flush();
    }
    void reset() { m_stream = nullptr; }
    int accepted() const { return m_accepted; }

private:
    int m_accepted = 0;
    QTcpServer m_server;
    QByteArray m_request;
    QPointer<QTcpSocket> m_stream;
};

void spinUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

QByteArray event(int i)
{
    return R"(data: {"type":"message.part.updated","properties":{"i":)" + QByteArray::number(i) + "}}\n\n";
}

// The connections the server accepted in each run, by the number of subscribers.
std::map<int, std::vector<double>> &connectionsPerRun()
{
    static std::map<int, std::vector<double>> runs;
    return runs;
}

void throughput(benchmark::State &state)
{
    const int subscriberCount = int(state.range(0));
    QByteArray all;
    for (int i = 0; i < eventCount; ++i)
        all += event(i);
    StreamServer server;
    kestrel::EventStreamHub hub;
    for (auto _ : state) {
        const int acceptedBefore = server.accepted();
        std::vector<std::unique_ptr<kestrel::EventSubscription>> subscribers;
        std::vector<int> received(size_t(subscriberCount), 0);
        for (int s = 0; s < subscriberCount; ++s) {
            subscribers.push_back(hub.subscribe(server.url(), "Basic b3BlbmNvZGU6cHc="));
            auto *subscription = subscribers.back().get();
            QObject::connect(subscription, &kestrel::EventSubscription::available, subscription,
                             [subscription, &count = received[size_t(s)]] {
                                 while (subscription->hasPending()) {
                                     benchmark::DoNotOptimize(subscription->take());
                                     ++count;
                                 }
                             });
        }
        spinUntil([&] { return server.stream() != nullptr; });
        QElapsedTimer clock;
        clock.start();
        // Written in pieces of about 64 KiB, as a busy server's socket would carry them.
        for (qsizetype at = 0; at < all.size(); at += 65536)
            server.send(all.mid(at, 65536));
        spinUntil([&] {
            return std::all_of(received.begin(), received.end(), [](int n) { return n >= eventCount; });
        });
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        connectionsPerRun()[subscriberCount].push_back(double(server.accepted() - acceptedBefore));
        subscribers.clear();
        server.reset();
    }
    state.counters["events/s"] =
        benchmark::Counter(double(eventCount) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// One event at a time, the next sent when the last arrived: the time from the server's write to
// the reader, through the hub or through a bare socket that splits lines itself.
void latency(benchmark::State &state)
{
    const bool throughHub = state.range(0) == 1;
    constexpr int rounds = 2000;
    StreamServer server;
    kestrel::EventStreamHub hub;
    for (auto _ : state) {
        int received = 0;
        std::unique_ptr<kestrel::EventSubscription> subscription;
        QTcpSocket bare;
        QByteArray bareBuffer;
        if (throughHub) {
            subscription = hub.subscribe(server.url(), {});
            QObject::connect(subscription.get(), &kestrel::EventSubscription::available, subscription.get(),
                             [&] {
                                 while (subscription->hasPending()) {
                                     subscription->take();
                                     ++received;
                                 }
                             });
        } else {
            bare.connectToHost(QHostAddress::LocalHost, server.port());
            bare.write("GET /event HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
            QObject::connect(&bare, &QTcpSocket::readyRead, &bare, [&] {
                bareBuffer += bare.readAll();
                qsizetype at;
                while ((at = bareBuffer.indexOf("data: ")) >= 0 && bareBuffer.indexOf('\n', at) >= 0) {
                    bareBuffer.remove(0, bareBuffer.indexOf('\n', at) + 1);
                    ++received;
                }
            });
        }
        spinUntil([&] { return server.stream() != nullptr; });
        qint64 total = 0;
        QElapsedTimer clock;
        for (int i = 0; i < rounds; ++i) {
            clock.start();
            server.send(event(i));
            spinUntil([&] { return received > i; });
            total += clock.nsecsElapsed();
        }
        state.SetIterationTime(double(total) / 1e9);
        state.counters["latency_us"] = double(total) / rounds / 1000.0;
        subscription.reset();
        bare.abort();
        server.reset();
    }
}

} // namespace

BENCHMARK(throughput)->Arg(1)->Arg(8)->ArgName("subscribers")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(latency)->Arg(1)->Arg(0)->ArgName("hub")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (const int status = kestrel::bench::runPlain(argc, argv))
        return status;
    for (const auto &[subscribers, connections] : connectionsPerRun())
        kestrel::bench::verdict("connections to the server, " + std::to_string(subscribers) +
                                    (subscribers == 1 ? " subscriber" : " subscribers") + " of one address",
                                kestrel::bench::medianOf(connections), kestrel::bench::Bound::atMost, 1, {},
                                int(connections.size()));
    return 0;
}
