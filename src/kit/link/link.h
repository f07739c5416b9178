#pragma once

#include "kit/link/eventstream.h"
#include "kit/link/linktarget.h"
#include "kit/wire/messages.h"

#include <functional>
#include <memory>

namespace kestrel {

// The client side of the line protocol as the desktop's stores and view models see it:
// one link carries one request, and its answer comes back as a stream. The real one is
// CompanionLink; tests script one (tests/support/scriptedlinks.h).
class Link {
public:
    virtual ~Link() = default;

    // Starts the request and returns its stream at once. Every way of failing becomes
    // events: a caller never sees an error. The link object may go right after this
    // call; the stream carries on.
    virtual std::unique_ptr<EventStream> stream(const Wire::Request &request) = 0;
};

// What a store holds to reach its Mac: a new link for every request.
using MakeLink = std::function<std::unique_ptr<Link>()>;

// Makes links for any target; the workspace owns one and binds it to the Mac it targets.
class LinkFactory {
public:
    virtual ~LinkFactory() = default;

    virtual std::unique_ptr<Link> make(const LinkTarget &target) = 0;

    // Links to one target; the factory must outlive the closure.
    MakeLink maker(LinkTarget target)
    {
        return [this, target = std::move(target)] { return make(target); };
    }
};

} // namespace kestrel
