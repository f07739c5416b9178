#pragma once

#include "host/opencode/opencodeadapter.h"
#include "host/turns/turnsink.h"
#include "kit/core/bytebudget.h"
#include "kit/wire/constants.h"
#include "kit/wire/messages.h"
#include "kit/wire/refusallog.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class ConnectedClients;
class PairingStore;
class PeerKeys;
class PunchListener;
class ReadyProbe;
class Timers;

// Yields the client of the running OpenCode server, nothing while none runs. Asked afresh
// for every use, since the port and password change at every launch.
using AdapterProvider = std::function<std::optional<OpenCodeAdapter>()>;

// The link a request came on, as its answer needs it. A live turn holds it as its receiver,
// so whatever implements it is a QObject (see TurnSink).
class RequestLink : public TurnSink {
public:
    // The answer is whole without "done": the link is idle again.
    virtual void answered() = 0;
    // Whether the client came in with this machine's own key.
    virtual bool loopback() const = 0;
    // The name this machine paired the client's device under; empty for its own links.
    virtual const QString &pairedName() const = 0;
};

// Whatever answers the one request of a link; lives as long as its link, and stops sending to
// it when it is deleted.
class LinkRequests {
public:
    virtual ~LinkRequests() = default;
    virtual void dispatch(const Wire::Request &request) = 0;
    // The link has closed: nothing more is sent on it.
    virtual void linkClosed() = 0;
};

// What the server and each of its links use of the rest of the program. Shared by the server
// and its links, which may outlive it.
struct LinkContext {
    virtual ~LinkContext() = default;

    // What answers the request of this link, made as the link is.
    virtual std::unique_ptr<LinkRequests> requestsFor(RequestLink &link) const = 0;

    AdapterProvider adapter;
    PairingStore *pairing = nullptr;
    ConnectedClients *clients = nullptr;

    // Punches holes for paired devices the local network does not carry; the server starts
    // it, restarts it when the peers change, stops it while paused and serves its streams.
    PunchListener *punch = nullptr;

    // What "ready" tells of OpenCode; made by the server when left empty.
    std::shared_ptr<ReadyProbe> readyProbe;
    // The paired devices' channel keys, over `pairing`; made by the server when left empty.
    std::shared_ptr<PeerKeys> peerKeys;

    // Limits for the links nobody has vouched for yet: a link says nothing for
    // firstLineDeadline and it is closed; it has authDeadline to finish authenticating.
    std::chrono::milliseconds firstLineDeadline{std::chrono::seconds(2)};
    std::chrono::milliseconds authDeadline{std::chrono::seconds(10)};
    // Limits for authenticated links: one idle (no request under way) for idleDeadline is
    // closed, and so is one whose begun line receives nothing for lineStallDeadline.
    std::chrono::milliseconds idleDeadline{std::chrono::minutes(3)};
    std::chrono::milliseconds lineStallDeadline{std::chrono::seconds(30)};
    // What the deadlines run on; real time when unset.
    Timers *timers = nullptr;
    std::chrono::milliseconds refusalClose{500};
    // Counts refused tags across the server's links, so a flood of them writes few lines.
    std::shared_ptr<Wire::RefusalLog> refusals = std::make_shared<Wire::RefusalLog>();
    // What the links may hold together of the requests they read.
    std::shared_ptr<ByteBudget> requestBudget = std::make_shared<ByteBudget>(Wire::defaultRequestBudget);
};

} // namespace kestrel
