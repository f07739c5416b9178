// Both ends of the protocol against each other: in memory, cut into awkward chunks, and
// over a real loopback TCP connection.
#include "handshakefixture.h"
#include "kit/net/tcptransport.h"
#include "kit/wire/clienthandshake.h"
#include "kit/wire/handshaketext.h"
#include "kit/wire/serverhandshake.h"
#include "support/memorytransport.h"

#include <QTcpServer>

namespace kestrel::Wire {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace test;
using Outcome = ClientHandshake::Outcome;

// The Mac in these tests trusts this key and pairedKey. The refusal tests use key(13), which is
// neither.
const QByteArray loopbackKey = key(11);
const QByteArray pairedKey = key(12);
const Capabilities capabilities{u"1.19.5"_s, true, true, true, true, true};

// A tiny Mac: answers "projects" with a list and "file" with a large, compressible event.
struct Mac {
    ServerHandshake handshake;
    QList<Request> requests;
    bool closed = false;

    // The trust callback holds its own copy of the keys, so it can be asked at any time after the
    // constructor returns. start comes last, when all slots are connected, so no signal is missed.
    Mac(WireTransport *transport, QList<TrustedKey> keys)
        : handshake(transport, ServerHandshake::Trust{[keys] { return keys; }, [] { return true; }})
    {
        // Tests wait for closed, so the Mac closes without lingering.
        handshake.setCloseDelay(0ms);
        // Nothing else here sends ready, and the phone holds its request back until ready arrives.
        QObject::connect(&handshake, &ServerHandshake::authenticated, &handshake,
                         [this] { handshake.sendReady(capabilities); });
        QObject::connect(&handshake, &ServerHandshake::requestReceived, &handshake, [this](const Request &r) {
            requests.append(r);
            if (r.is(Wire::RequestKind::projects)) {
                Event projects(Wire::EventKind::projects);
                projects.projects = QList<Project>{};
                handshake.send(projects);
            } else if (r.kind == u"file.save") {
                // Echoes the saved text, so the large payload crosses the channel in both
                // directions. The request must carry a text, as largeSave does.
                handshake.send(withText("status", *r.text));
            }
            // Sent whatever the kind of request, because done is what brings the phone's attempt
            // to its end.
            handshake.send(Event(Wire::EventKind::done));
        });
        QObject::connect(&handshake, &ServerHandshake::closed, &handshake, [this] { closed = true; });
        handshake.start();
    }
};

// Starts its attempt in the constructor. Over TCP that happens before a Mac exists at the other
// end, so callers wait for the Mac afterwards.
struct Phone {
    ClientHandshake attempt;
    QList<Event> events;
    QList<Outcome> outcomes;
    bool ended = false;

    Phone(WireTransport *transport, const QByteArray &withKey, Request request)
        : attempt(transport, withKey, u"Ana’s iPhone"_s, std::move(request))
    {
        QObject::connect(&attempt, &ClientHandshake::eventReceived, &attempt,
                         [this](const Event &e) { events.append(e); });
        QObject::connect(&attempt, &ClientHandshake::outcomeReported, &attempt,
                         [this](Outcome o) { outcomes.append(o); });
        QObject::connect(&attempt, &ClientHandshake::ended, &attempt, [this] { ended = true; });
        attempt.start(5s);
    }
};

// The text is one phrase repeated up to 200000 characters, so it compresses well and still spans
// many chunks.
Request largeSave()
{
    Request save(Wire::RequestKind::fileSave);
    save.path = u"notes.md"_s;
    save.text = longText(200000);
    return save;
}

// sendReady is given the capabilities only, so compress being true is something the server
// handshake has to add by itself.
Event readyEvent()
{
    Event ready(Wire::EventKind::ready);
    ready.compress = true;
    ready.capabilities = capabilities;
    return ready;
}

void expectExchange(Mac &mac, Phone &phone, const Request &request)
{
    // Either end may finish first, so both are waited for. A failed ASSERT leaves only this
    // helper, not the calling test, so callers make it their last step.
    ASSERT_TRUE(waitFor([&] { return phone.ended && mac.closed; }));
    EXPECT_EQ(phone.outcomes, QList<Outcome>{Outcome::committed});
    ASSERT_EQ(mac.requests.size(), 1);
    EXPECT_EQ(mac.requests[0], request);
    // Ready and done are the least an exchange delivers; the check also keeps the index 1 below in
    // range.
    ASSERT_GE(phone.events.size(), 2);
    EXPECT_EQ(phone.events.first(), readyEvent());
    EXPECT_EQ(phone.events.last(), Event(Wire::EventKind::done));
    if (request.kind == u"file.save") {
        EXPECT_EQ(phone.events[1], withText("status", *request.text));
    }
}

// Waits for the outcome and not for ended, which a refused attempt does not report. The Mac must
// not have passed on any request either.
void expectRefusal(Mac &mac, Phone &phone)
{
    ASSERT_TRUE(waitFor([&] { return !phone.outcomes.isEmpty() && mac.closed; }));
    EXPECT_EQ(phone.outcomes, QList<Outcome>{Outcome::refused});
    ASSERT_TRUE(phone.attempt.refusal());
    EXPECT_EQ(phone.attempt.refusal()->text, HandshakeText::notPairedWithThisMac.toString());
    EXPECT_TRUE(phone.events.isEmpty());
    EXPECT_TRUE(mac.requests.isEmpty());
}

TEST(Handshake, BothEndsCompleteTheExchangeInMemoryWhateverTheChunks)
{
    struct Case {
        const char *what;
        // How many bytes the pipe hands over at a time, with 0 for whole writes. Sizes 1 and 7 cut
        // lines at arbitrary places, so each end has to put them together again.
        qsizetype chunk;
        QByteArray clientKey;
        Request request;
    };
    const Case cases[] = {
        {"whole writes, loopback key", 0, loopbackKey, Request(Wire::RequestKind::projects)},
        {"one byte at a time, paired key", 1, pairedKey, Request(Wire::RequestKind::projects)},
        {"seven bytes at a time, large request and answer", 7, pairedKey, largeSave()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The pipe ends are declared before Mac and Phone, so they are destroyed after the
        // handshakes that use them.
        auto [macEnd, phoneEnd] = kestrel::test::makeMemoryPipe();
        macEnd->setChunkSize(c.chunk);
        phoneEnd->setChunkSize(c.chunk);
        Mac mac(macEnd.get(), {{loopbackKey, true}, {pairedKey, false}});
        Phone phone(phoneEnd.get(), c.clientKey, c.request);
        expectExchange(mac, phone, c.request);
    }
}

TEST(Handshake, AnUnknownKeyIsRefusedInMemory)
{
    auto [macEnd, phoneEnd] = kestrel::test::makeMemoryPipe();
    Mac mac(macEnd.get(), {{loopbackKey, true}, {pairedKey, false}});
    Phone phone(phoneEnd.get(), key(13), Request(Wire::RequestKind::projects));
    expectRefusal(mac, phone);
}

// Both ends over 127.0.0.1: the listener's accepted socket and a connecting transport.
struct OverTcp : ::testing::Test {
    QTcpServer listener;
    std::unique_ptr<TCPTransport> phoneEnd;
    // Declared before mac, so the transport outlives the handshake that points to it.
    std::unique_ptr<TCPTransport> macEnd;
    std::unique_ptr<Mac> mac;

    void SetUp() override
    {
        // Port 0 lets the system pick a free port, which serverPort reports below.
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&listener, &QTcpServer::newConnection, &listener, [this] {
            // Assigning macEnd destroys the transport of an earlier connection, so a Mac still
            // using that one must be gone by then.
            macEnd = std::make_unique<TCPTransport>(listener.nextPendingConnection());
            mac = std::make_unique<Mac>(macEnd.get(), QList<TrustedKey>{{loopbackKey, true}, {pairedKey, false}});
        });
        phoneEnd = std::make_unique<TCPTransport>(u"127.0.0.1"_s, listener.serverPort());
    }
    bool waitMac() { return waitFor([&] { return bool(mac); }); }
};

TEST_F(OverTcp, BothEndsCompleteTheExchange)
{
    for (const Request &request : {Request(Wire::RequestKind::projects), largeSave()}) {
        SCOPED_TRACE(request.kind.toStdString());
        // Needed for two reasons: the old Mac points to the transport that the next connection
        // replaces, and waitMac would return at once if it still saw the old Mac. The previous
        // round's Phone went with its scope, so phoneEnd can be replaced too.
        mac.reset();
        phoneEnd = std::make_unique<TCPTransport>(u"127.0.0.1"_s, listener.serverPort());
        Phone phone(phoneEnd.get(), loopbackKey, request);
        ASSERT_TRUE(waitMac());
        expectExchange(*mac, phone, request);
    }
}

TEST_F(OverTcp, AnUnknownKeyIsRefused)
{
    Phone phone(phoneEnd.get(), key(13), Request(Wire::RequestKind::projects));
    ASSERT_TRUE(waitMac());
    expectRefusal(*mac, phone);
}

} // namespace
} // namespace kestrel::Wire
