#include "kit/link/companionlink.h"

#include "kit/core/awaitsignal.h"
#include "kit/core/log.h"
#include "kit/core/logtext.h"
#include "kit/net/tcptransport.h"
#include "kit/pairing/pairingstore.h"
#include "kit/present/imageshaping.h"
#include "kit/wire/clienthandshake.h"
#include "kit/wire/constants.h"
#include "kit/wire/linktext.h"

#include <QPointer>

#include <coroutine>

namespace kestrel {

namespace {

using Outcome = Wire::ClientHandshake::Outcome;
using Endpoint = DnsSdBrowser::Endpoint;

const QString loopbackHost = QStringLiteral("127.0.0.1");

// A door one coroutine waits at until it is opened, once. Awaited through wait(): the
// coroutine machinery may copy what it awaits, and the door itself must stay put.
class Latch {
public:
    struct Wait {
        Latch *latch;
        bool await_ready() const noexcept { return latch->m_open; }
        void await_suspend(std::coroutine_handle<> handle) { latch->m_waiter = handle; }
        void await_resume() const noexcept {}
    };
    Wait wait() { return Wait{this}; }

    void open()
    {
        if (m_open)
            return;
        m_open = true;
        if (auto waiter = std::exchange(m_waiter, nullptr))
            waiter.resume();
    }

private:
    bool m_open = false;
    std::coroutine_handle<> m_waiter;
};

// One stream's work, owned by the stream: the paths tried one after another, each an
// attempt over its own transport. Everything after a suspension first checks that the
// run still goes on: the reader may have dropped the stream meanwhile.
class LinkRun final : public QObject {
public:
    // `macName` names a paired Mac in what the link says of its refusal; empty for this machine.
    LinkRun(EventStream *stream, std::shared_ptr<LinkEnvironment> env, Wire::Request request, QString mac,
            QString macName = {})
        : QObject(stream), m_stream(stream), m_env(std::move(env)), m_request(std::move(request)), m_mac(std::move(mac)),
          m_macName(std::move(macName))
    {
    }

    ~LinkRun() override
    {
        // Coroutines woken by what goes below must see that the run is over.
        m_gone = true;
        cancel();
        m_discovered.open();
        m_attempt.reset();
        m_transport.reset();
        m_browser.reset();
    }

    // The reader stopped listening: discovery stops and the transport closes.
    void cancel()
    {
        if (m_browser)
            m_browser->cancel();
        abandon();
    }

    // A Mac that refused this device lately is not dialled again until its wait is over; one
    // that surely refused it, not until the pairings change (which forgets every refusal):
    // dialled again it could only refuse once more, or be taken for unreachable.
    bool answerFromMemory()
    {
        auto refusal = m_env->refusals().refusal(m_mac);
        if (!refusal)
            refusal = m_env->refusals().lastRefusal(m_mac);
        if (!refusal)
            return false;
        qCInfo(lcPairing, "not dialling a Mac that refused this device moments ago");
        m_stream->push(*refusal);
        endWithDone();
        return true;
    }

    QCoro::Task<> runLoopback(QByteArray key)
    {
        QPointer<LinkRun> self(this);
        if (m_env->loopbackUnavailable) {
            if (const std::optional<QString> why = m_env->loopbackUnavailable()) {
                fail(*why);
                co_return;
            }
        }
        const quint16 port = m_env->serverPort();
        const auto outcome = co_await exchange(std::make_unique<TCPTransport>(loopbackHost, port), std::move(key),
                                               m_request, CompanionLink::loopbackDeadline);
        if (!running(self) || !outcome)
            co_return;
        switch (*outcome) {
        case Outcome::committed: co_return;
        case Outcome::refused:
            if (m_env->loopbackRefusalIsAStranger) {
                const Wire::Event refusal = takeRefusal();
                qCWarning(lcPairing, "a server on 127.0.0.1:%u that is not this Kestrel refused its key: %s",
                          unsigned(port), qUtf8Printable(logText(refusal.text.value_or(QString()))));
                fail(LinkText::strangerOnLoopback(port));
                co_return;
            }
            refusedBy(takeRefusal());
            co_return;
        case Outcome::dead:
            abandon();
            qCInfo(lcPairing, "nothing answered on 127.0.0.1:%u", unsigned(port));
            fail(LinkText::loopbackUnreachable.toString());
            co_return;
        }
    }

    QCoro::Task<> runPaired(PairedPeer peer, QByteArray key)
    {
        QPointer<LinkRun> self(this);
        // Any Mac on the network is tried and the handshake decides; a refusal is shown
        // only when no other path answers.
        std::optional<Wire::Event> refusal;
        const QList<Endpoint> endpoints = co_await discover();
        if (!running(self))
            co_return;
        // What a failure tells of the local network: whatever found nothing or did not answer.
        QStringList tried{LinkText::localNetworkTried(endpoints.size(), m_backend == DnsSdBrowser::Backend::avahi)};
        for (const Endpoint &endpoint : endpoints) {
            const auto outcome = co_await exchange(std::make_unique<TCPTransport>(endpoint.host, endpoint.port), key,
                                                   m_request, CompanionLink::endpointDeadline);
            if (!running(self) || !outcome)
                co_return;
            if (*outcome == Outcome::committed)
                co_return;
            if (*outcome == Outcome::refused)
                refusal = takeRefusal();
            else
                abandon();
        }

        auto punched = co_await m_env->punched->open(peer);
        if (!running(self)) {
            if (punched)
                punched.value()->close();
            co_return;
        }
        if (!punched) {
            if (refusal) {
                refusedBy(*refusal);
            } else {
                if (!punched.error().tried.isEmpty())
                    tried.append(punched.error().tried);
                fail(LinkText::withTried(punched.error().message(), tried));
            }
            co_return;
        }
        // The punched path is slow: images go smaller.
        const auto outcome = co_await exchange(std::move(punched).value(), key,
                                               ImageShaping::shrinkAttachments(m_request), CompanionLink::punchedDeadline);
        if (!running(self) || !outcome)
            co_return;
        switch (*outcome) {
        case Outcome::committed: co_return;
        case Outcome::refused: refusedBy(takeRefusal(), true); co_return;
        case Outcome::dead:
            abandon();
            if (refusal) {
                refusedBy(*refusal);
            } else {
                tried.append(LinkText::punchedPathSilent(
                    std::chrono::duration_cast<std::chrono::seconds>(CompanionLink::punchedDeadline).count()));
                fail(LinkText::withTried(LinkText::noConversation.toString(), tried));
            }
            co_return;
        }
    }

    // A failure the link makes itself: "failed" (local), then "done", then the end.
    void fail(const QString &text)
    {
        m_stream->push(Wire::Event::localFailure(text));
        endWithDone();
    }

private:
    // Static: a coroutine asks it after a resumption, when this object may be gone already.
    static bool running(const QPointer<LinkRun> &self)
    {
        return self && !self->m_gone && !self->m_stream->isFinished();
    }

    // One attempt: resolves with its outcome, or nothing when the run ended meanwhile.
    QCoro::Task<std::optional<Outcome>> exchange(std::unique_ptr<WireTransport> transport, QByteArray key,
                                                 Wire::Request request, std::chrono::milliseconds deadline)
    {
        QPointer<LinkRun> self(this);
        m_transport = std::move(transport);
        m_attempt = std::make_unique<Wire::ClientHandshake>(m_transport.get(), std::move(key), m_env->deviceName,
                                                            std::move(request), m_env->timers());
        Wire::ClientHandshake *attempt = m_attempt.get();
        connect(attempt, &Wire::ClientHandshake::eventReceived, m_stream, [this](const Wire::Event &event) {
            if (event.is(Wire::EventKind::ready))
                m_env->refusals().accepted(m_mac);
            // The Mac revoked this device while the link was open, and said so under the
            // channel: remembered like a refusal at the door, so the next link says it too.
            if (event.is(Wire::EventKind::failed) && event.refused.value_or(false)) {
                const Wire::Event shown = refusalAsShown(event);
                qCWarning(lcPairing, "the Mac no longer accepts this device: %s",
                          qUtf8Printable(logText(event.text.value_or(QString()))));
                m_env->refusals().refused(m_mac, shown, true);
                m_stream->push(shown);
                return;
            }
            m_stream->push(event);
        });
        connect(attempt, &Wire::ClientHandshake::ended, m_stream, &EventStream::finish);
        attempt->start(deadline);
        if (!attempt->outcome())
            co_await awaitSignal(attempt, &Wire::ClientHandshake::outcomeReported);
        if (!self || self->m_gone || m_attempt.get() != attempt)
            co_return std::nullopt;
        co_return attempt->outcome();
    }

    QCoro::Task<QList<Endpoint>> discover()
    {
        QPointer<LinkRun> self(this);
        m_browser = m_env->makeBrowser();
        connect(m_browser.get(), &DnsSdBrowser::resultsChanged, this, [this](const QList<Endpoint> &results) {
            QList<Endpoint> usable;
            const quint16 ownPort = m_env->serverPort();
            for (const Endpoint &endpoint : results) {
                // This machine's own server would take the channel key too: the key is
                // the same at both ends of a pairing, so it must never be mistaken for the Mac.
                if (endpoint.thisMachine && endpoint.port == ownPort)
                    continue;
                usable.append(endpoint);
            }
            if (!usable.isEmpty())
                finishDiscovery(usable.mid(0, CompanionLink::maxEndpoints));
        });
        m_env->timers().after(CompanionLink::discoveryWindow, this, [this] { finishDiscovery({}); });
        m_browser->start(QString(Wire::serviceType));
        co_await m_discovered.wait();
        if (!self || self->m_gone)
            co_return {};
        co_return m_endpoints;
    }

    void finishDiscovery(QList<Endpoint> endpoints)
    {
        if (m_discoveryDone)
            return;
        m_discoveryDone = true;
        if (m_browser) {
            m_backend = m_browser->backend();
            m_browser->cancel();
        }
        m_endpoints = std::move(endpoints);
        qCDebug(lcDiscovery, "found %lld service(s) to try", qlonglong(m_endpoints.size()));
        m_discovered.open();
    }

    Wire::Event takeRefusal()
    {
        Wire::Event refusal = m_attempt && m_attempt->refusal() ? *m_attempt->refusal() : Wire::Event(Wire::EventKind::failed);
        abandon();
        return refusal;
    }

    // A paired Mac's refusal says which Mac no longer accepts this device and how to pair
    // again, where the Mac's own words are written from its side ("this Mac"); marked
    // `refused`, so the reader stops asking rather than retry a Mac it takes for unreachable.
    // A refusal already shown once is shown as it is.
    Wire::Event refusalAsShown(const Wire::Event &refusal) const
    {
        Wire::Event shown = refusal;
        shown.refused = true;
        shown.local.reset();
        shown.transient.reset();
        if (!m_macName.isEmpty())
            shown.text = LinkText::noLongerAccepted(m_macName);
        return shown;
    }

    // The Mac's refusal, then "done" made here; `sure` as the memory takes it.
    void refusedBy(const Wire::Event &refusal, bool sure = false)
    {
        qCWarning(lcPairing, "the Mac refused this device: %s", qUtf8Printable(logText(refusal.text.value_or(QString()))));
        const Wire::Event shown = refusalAsShown(refusal);
        m_env->refusals().refused(m_mac, shown, sure);
        m_stream->push(shown);
        endWithDone();
    }

    void endWithDone()
    {
        m_stream->push(Wire::Event(Wire::EventKind::done));
        m_stream->finish();
    }

    // Ends the current attempt without a word: it delivered nothing, or the reader left.
    void abandon()
    {
        if (m_attempt) {
            QObject::disconnect(m_attempt.get(), nullptr, m_stream, nullptr);
            m_attempt->abandon();
            // We may be inside the attempt's or the transport's own call.
            m_attempt.release()->deleteLater();
        }
        if (m_transport) {
            m_transport->onBytes = nullptr;
            m_transport->onClosed = nullptr;
            m_transport->onSendProgress = nullptr;
            m_transport->close();
            m_transport.release()->deleteLater();
        }
    }

    EventStream *m_stream;
    std::shared_ptr<LinkEnvironment> m_env;
    Wire::Request m_request;
    QString m_mac; // names the target in the refusal memory
    QString m_macName;
    std::unique_ptr<DnsSdBrowser> m_browser;
    std::unique_ptr<WireTransport> m_transport;
    std::unique_ptr<Wire::ClientHandshake> m_attempt;
    Latch m_discovered;
    bool m_discoveryDone = false;
    DnsSdBrowser::Backend m_backend = DnsSdBrowser::Backend::none;
    QList<Endpoint> m_endpoints;
    bool m_gone = false;
};

// By its key too: a Mac paired again starts with no refusal the old pairing earned.
QString memoryKey(const PairedPeer &peer)
{
    return QStringLiteral("peer:") + peer.id + u':' + QString::fromLatin1(peer.pubKeyAgreement.toHex());
}

} // namespace

CompanionLink::CompanionLink(LinkTarget target, std::shared_ptr<LinkEnvironment> env)
    : m_target(std::move(target)), m_env(std::move(env))
{
}

std::unique_ptr<EventStream> CompanionLink::stream(const Wire::Request &request)
{
    auto stream = std::make_unique<EventStream>();
    PairingStore *pairing = m_env->pairing();

    if (m_target.kind() == LinkTarget::Kind::local) {
        const QString mac = QStringLiteral("local:") + QString::number(m_env->serverPort());
        auto *run = new LinkRun(stream.get(), m_env, request, mac);
        stream->setCancelHandler([run] { run->cancel(); });
        if (!run->answerFromMemory())
            run->runLoopback(m_target.key());
        return stream;
    }

    std::optional<PairedPeer> peer = m_target.kind() == LinkTarget::Kind::peer ? m_target.pairedPeer()
                                     : pairing                                 ? pairing->primaryPeer()
                                                                               : std::nullopt;
    std::optional<QByteArray> key;
    if (peer && pairing) {
        if (auto made = peer->channelKey(pairing->identity()))
            key = std::move(made).value();
        else
            qCWarning(lcPairing, "no channel key for '%s': %s", qUtf8Printable(logText(peer->name)),
                      qUtf8Printable(made.error().message()));
    }
    auto *run = new LinkRun(stream.get(), m_env, request, peer ? memoryKey(*peer) : QString(),
                            peer ? peer->name : QString());
    stream->setCancelHandler([run] { run->cancel(); });
    if (!key) {
        run->fail(m_target.kind() == LinkTarget::Kind::peer ? LinkText::brokenPairing(m_target.pairedPeer()->name)
                                                            : LinkText::notPaired.toString());
        return stream;
    }
    if (!run->answerFromMemory())
        run->runPaired(*peer, *key);
    return stream;
}

} // namespace kestrel
