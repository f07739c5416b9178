// Two links that authenticated for real, then get whatever a client may send: sealed lines of
// any payload, deflated ones, lines cut off halfway, bytes that are no line at all, in chunks
// of any size, while the server answers each request (some answers small, some files large
// enough to be made on the background pool and handed over a piece at a time) and the client
// reads or does not. Both draw on one shared budget: it is never passed, and once the links are
// gone every byte they drew is back.
#include "fuzzmain.h"
#include "kit/core/background.h"
#include "kit/core/bytebudget.h"
#include "kit/wire/messages.h"
#include "kit/wire/securechannel.h"
#include "kit/wire/security.h"
#include "kit/wire/serverhandshake.h"
#include "kit/wire/wiretransport.h"

#include <zlib.h>

#include <array>
#include <memory>

namespace {

using namespace kestrel;

// Holds what the server sends until the test says the client read it.
class FeedTransport final : public WireTransport {
public:
    QByteArray sent;
    qint64 unread = 0;
    void start() override {}
    void send(const QByteArray &bytes) override
    {
        sent += bytes;
        unread += bytes.size();
    }
    void close() override { finish(std::nullopt); }
    qint64 unsentBytes() const override { return unread; }
    void feed(const QByteArray &bytes) { deliverBytes(bytes); }
    void read()
    {
        unread = 0;
        if (onSendProgress)
            onSendProgress(0, 0);
    }
};

QByteArray rawDeflate(QByteArrayView input)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(qsizetype(deflateBound(&stream, uLong(input.size()))) + 1, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
    stream.avail_in = uInt(input.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data() + 1);
    stream.avail_out = uInt(out.size() - 1);
    deflate(&stream, Z_FINISH);
    out.truncate(1 + qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

const QByteArray key(32, 'k');

// An answer whose size and content the request picks: a short status, or a file of 256 KiB to
// 1.25 MiB whose bytes repeat (compressed with matches), look random (Huffman coding alone
// pays on their base64) or are mostly text.
Wire::Event answerTo(const Wire::Request &request)
{
    const qsizetype n = request.kind.size();
    if (n % 3 != 0) {
        Wire::Event answer(Wire::EventKind::status);
        answer.text = QString(n * 97 % 20000, u'x');
        return answer;
    }
    QByteArray bytes(256 * 1024 + n * 4099 % (1024 * 1024), Qt::Uninitialized);
    quint32 state = 2166136261u ^ quint32(n);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        state = n % 2 ? state * 1664525u + 1013904223u : state + 7;
        bytes[i] = char(n % 2 ? state >> 24 : 'a' + state % 26);
    }
    Wire::Event answer(Wire::EventKind::file);
    FileContent file;
    file.path = request.kind.left(64);
    file.size = bytes.size();
    if (n % 4 == 0)
        file.text = QString::fromLatin1(bytes.left(512 * 1024));
    else
        file.data = std::move(bytes);
    answer.file = std::move(file);
    return answer;
}

struct FuzzedLink {
    FeedTransport transport;
    std::unique_ptr<Wire::ServerHandshake> server;
    std::optional<Wire::SecureChannel> channel;
    QByteArray held; // the rest of a line sent halfway

    explicit FuzzedLink(const std::shared_ptr<ByteBudget> &budget)
    {
        server = std::make_unique<Wire::ServerHandshake>(
            &transport, Wire::ServerHandshake::Trust{[] { return QList<Wire::TrustedKey>{{key, false}}; },
                                                     [] { return true; }});
        server->setBudget(budget);
        QObject::connect(server.get(), &Wire::ServerHandshake::requestReceived, server.get(),
                         [this](const Wire::Request &request) { server->send(answerTo(request)); });
        server->start();
        const QString clientNonce = Wire::Security::makeNonce();
        const QString tag = Wire::Security::authTag(key, server->serverNonce(), clientNonce, u"Fuzz");
        transport.feed(Wire::Auth(QStringLiteral("Fuzz"), clientNonce, tag, true).encode().value() + '\n');
        channel = Wire::SecureChannel::derive(key, server->serverNonce(), clientNonce);
        fuzz::check(server->state() == Wire::ServerHandshake::State::authenticated, "the right tag was refused");
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrel::fuzz::initialize(argc, argv);
    // The pool's threads live as long as the run: each thread that went would leave behind the
    // random source's state OpenSSL keeps per thread, which the leak check at exit reports.
    kestrel::backgroundPool().setExpiryTimeout(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Room for one large answer on its way, not for two.
    constexpr qint64 limit = 4 * 1024 * 1024;
    const auto budget = std::make_shared<ByteBudget>(limit);
    {
        std::array<std::unique_ptr<FuzzedLink>, 2> sessions{std::make_unique<FuzzedLink>(budget),
                                                        std::make_unique<FuzzedLink>(budget)};
        size_t at = 0;
        // Each step: an operation and a session, a length (times 16 with the top bit), then that
        // many bytes of payload.
        while (at + 2 <= size) {
            const uint8_t op = data[at];
            const size_t length = std::min<size_t>(size_t(data[at + 1]) << ((op & 0x80) ? 4 : 0), size - at - 2);
            const QByteArray payload(reinterpret_cast<const char *>(data) + at + 2, qsizetype(length));
            at += 2 + length;
            FuzzedLink &session = *sessions[op & 1];
            if (session.server->state() == Wire::ServerHandshake::State::closed)
                continue;
            switch ((op >> 1) % 6) {
            case 0: // a sealed line of the payload as it is
                session.transport.feed(session.channel->seal(payload).value_or(QByteArray()));
                break;
            case 1: // a sealed line of the payload deflated, then repeated to inflate further
                session.transport.feed(
                    session.channel->seal(rawDeflate(payload.repeated(1 + (op >> 4)))).value_or(QByteArray()));
                break;
            case 2: { // the first part of a sealed line; the rest is held back
                const QByteArray line = session.channel->seal(payload).value_or(QByteArray());
                const qsizetype cut = line.isEmpty() ? 0 : qsizetype(op) % line.size();
                session.transport.feed(line.left(cut));
                session.held = line.mid(cut);
                break;
            }
            case 3: // the rest of a line sent halfway
                session.transport.feed(std::exchange(session.held, QByteArray()));
                break;
            case 4: // bytes that are no sealed line
                session.transport.feed(payload);
                break;
            case 5: // the client reads what was sent
                session.transport.read();
                break;
            }
            fuzz::check(budget->used() <= limit, "the links hold more than the budget");
        }
        // The large answers made meanwhile come back and leave as far as the client reads.
        backgroundPool().waitForDone();
        QCoreApplication::processEvents();
        for (auto &session : sessions)
            session->transport.read();
        fuzz::check(budget->used() <= limit, "the links hold more than the budget");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    fuzz::check(budget->used() == 0, "a link that went kept bytes drawn from the budget");
    return 0;
}
