// A client that sends anything at all to the server's end of a link, in chunks of any size:
// the handshake never crashes, and it never sends a sealed line to a client it has not
// authenticated (every line it sends before that is plain JSON).
#include "fuzzmain.h"
#include "kit/wire/messages.h"
#include "kit/wire/serverhandshake.h"
#include "kit/wire/wiretransport.h"

namespace {

class FeedTransport final : public kestrel::WireTransport {
public:
    QByteArray sent;
    void start() override {}
    void send(const QByteArray &bytes) override { sent += bytes; }
    void close() override { finish(std::nullopt); }
    void feed(const QByteArray &bytes) { deliverBytes(bytes); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrel::fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kestrel;
    if (size < 1)
        return 0;
    const qsizetype chunk = 1 + data[0] % 128;
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
    const bool paired = data[0] % 2 == 0; // picks the refusal text
    FeedTransport transport;
    bool authenticated = false;
    {
        Wire::ServerHandshake handshake(
            &transport,
            Wire::ServerHandshake::Trust{[] { return QList<Wire::TrustedKey>{{QByteArray(32, 'k'), true}}; },
                                         [paired] { return paired; }});
        QObject::connect(&handshake, &Wire::ServerHandshake::authenticated, [&] { authenticated = true; });
        handshake.start();
        for (qsizetype at = 0; at < input.size() && !transport.finished(); at += chunk)
            transport.feed(input.sliced(at, std::min(chunk, input.size() - at)).toByteArray());
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    fuzz::check(!authenticated, "a client without the key was let in");
    for (const QByteArray &line : transport.sent.split('\n')) {
        if (!line.isEmpty())
            fuzz::check(Wire::Event::decode(line).ok(), "a line to an unauthenticated client is not a plain event");
    }
    return 0;
}
