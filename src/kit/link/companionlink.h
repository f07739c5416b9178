#pragma once

#include "kit/link/link.h"
#include "kit/link/linkenvironment.h"

#include <chrono>
#include <memory>

namespace kestrel {

// The client side of the line protocol. It picks the path to its target (loopback to
// this machine; for a paired Mac, the services discovery finds on the local network and
// then the punched path), runs one handshake and its request per attempt, and streams
// the Mac's answer. An attempt that delivered nothing leaves the next path free; the
// first that delivers owns the stream.
//
// Failures the link makes itself carry `local`; a Mac's refusal arrives as the Mac sent
// it, so a reader can tell "unreachable" from "said no".
class CompanionLink final : public Link {
public:
    static constexpr std::chrono::milliseconds loopbackDeadline{4000};
    static constexpr std::chrono::milliseconds discoveryWindow{2000};
    static constexpr int maxEndpoints = 3;
    static constexpr std::chrono::milliseconds endpointDeadline{4000};
    static constexpr std::chrono::milliseconds punchedDeadline{15000};

    CompanionLink(LinkTarget target, std::shared_ptr<LinkEnvironment> env);

    std::unique_ptr<EventStream> stream(const Wire::Request &request) override;

    const LinkTarget &target() const { return m_target; }

private:
    LinkTarget m_target;
    std::shared_ptr<LinkEnvironment> m_env;
};

// Companion links over one environment.
class CompanionLinkFactory final : public LinkFactory {
public:
    explicit CompanionLinkFactory(std::shared_ptr<LinkEnvironment> env) : m_env(std::move(env)) {}

    std::unique_ptr<Link> make(const LinkTarget &target) override
    {
        return std::make_unique<CompanionLink>(target, m_env);
    }

    const std::shared_ptr<LinkEnvironment> &environment() const { return m_env; }

private:
    std::shared_ptr<LinkEnvironment> m_env;
};

} // namespace kestrel
