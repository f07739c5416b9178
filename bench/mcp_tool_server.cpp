// The MCP tool server over loopback keep-alive in one thread (client and listener share the
// core): initialize, tools/list and tools/call cycles through the HTTP parser, the JSON-RPC
// server and a tool, each call a complete request and response.
// Goal: at least 5,000 calls per second on one core (run it under `taskset -c 0`), judged on
// this thread's CPU time, which holds both ends and which other work on the core does not inflate.
#include "anchors.h"
#include "kit/mcp/mcphttplistener.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kestrel;
using namespace Qt::StringLiterals;

const QByteArray token = QByteArray(64, 'a');

QByteArray post(const QByteArray &body)
{
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token
           + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A blocking-free client on one keep-alive connection; the event loop runs while it waits.
class Client {
public:
    explicit Client(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~Client() { ::close(m_fd); }

    // Sends one request and returns once its whole response is in.
    bool exchange(const QByteArray &request)
    {
        if (::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
            return false;
        for (;;) {
            char buffer[65536];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0)
                m_in.append(buffer, got);
            else if (got == 0)
                return false;
            const qsizetype head = m_in.indexOf("\r\n\r\n");
            if (head >= 0) {
                const qsizetype at = m_in.indexOf("Content-Length: ");
                const qsizetype length = m_in.mid(at + 16, m_in.indexOf('\r', at) - at - 16).toLongLong();
                if (m_in.size() >= head + 4 + length) {
                    m_in.remove(0, head + 4 + length);
                    return true;
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
    }

private:
    int m_fd;
    QByteArray m_in;
};

// A cycle: initialize, tools/list and tools/call.
constexpr int callsPerCycle = 3;

void BM_ToolCalls(benchmark::State &state)
{
    McpTool echo{u"echo"_s, u"Echoes its text."_s,
                 QJsonObject{{u"type"_s, u"object"_s},
                             {u"properties"_s, QJsonObject{{u"text"_s, QJsonObject{{u"type"_s, u"string"_s}}}}}},
                 [](QJsonObject arguments) -> QCoro::Task<Result<QString>> {
                     co_return arguments.value(u"text"_s).toString();
                 }};
    auto server = std::make_shared<McpToolServer>(u"Kestrel"_s, u"bench"_s, u"Bench tools."_s, QList<McpTool>{echo});
    McpHTTPListener listener(server, 0, u"/mcp"_s, token);
    if (!listener.start()) {
        state.SkipWithError("no loopback port");
        return;
    }
    Client client(listener.serverPort());
    const QByteArray requests[callsPerCycle] = {
        post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"),
        post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
        post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})"),
    };
    qint64 calls = 0;
    for (auto _ : state) {
        for (const QByteArray &request : requests) {
            if (!client.exchange(request)) {
                state.SkipWithError("the connection closed");
                return;
            }
            ++calls;
        }
    }
    state.counters["calls/s"] = benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToolCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kestrel::bench::MedianReporter reporter({}, kestrel::bench::MedianReporter::Clock::cpu);
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter);
    const std::string name = "BM_ToolCalls/real_time";
    if (const double perCycle = reporter.median(name); perCycle > 0) {
        std::printf("calls per second of real time: %.0f\n", reporter.counter(name, "calls/s"));
        kestrel::bench::verdict("tool server calls per second of CPU time", callsPerCycle / perCycle,
                                kestrel::bench::Bound::atLeast, 5000, {}, reporter.repetitions(name));
    }
    return status;
}
