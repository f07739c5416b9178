/*
 * Checks how health probes of an OpenCode server are shared and reused, by counting the requests
 * that reach a fake server. A good answer is reused for one second for the same port and password,
 * callers that overlap share a single request, and a failure is passed on but not kept. The first
 * test moves a clock by hand to reach the edge of that second; the second holds the reply back so
 * that its callers overlap.
 */
#include "host/link/readyprobe.h"

#include "support/await.h"
#include "support/fakeopencodeserver.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeOpenCodeServer;
using test::FakeReply;

TEST(ReadyProbe, OneHealthyAnswerServesTheNextSecondForTheSameServer)
{
    FakeOpenCodeServer opencode;
    FakeOpenCodeServer relaunched;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The probe reads now through this reference, so advancing the variable ages a kept answer
    // without sleeping.
    ReadyProbe probe([&] { return now; });
    const OpenCodeAdapter adapter(opencode.port());
    const auto probes = [&] { return opencode.requestsTo(u"/global/health"_s).size(); };

    auto first = test::await(probe.capabilities(adapter));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opencodeVersion, opencode.version());
    EXPECT_EQ(first->mcpManagement, true);
    now += std::chrono::milliseconds(999);
    EXPECT_EQ(*test::await(probe.capabilities(adapter)), *first);
    EXPECT_EQ(probes(), 1);

    // This makes exactly 1000 ms since the first answer, which is already too old: 999 ms left the
    // count at 1, this call makes it 2.
    now += std::chrono::milliseconds(1);
    EXPECT_TRUE(test::await(probe.capabilities(adapter)));
    EXPECT_EQ(probes(), 2);

    // Another launch (another port, another password) is asked afresh.
    relaunched.setVersion(u"2.0"_s);
    EXPECT_EQ(test::await(probe.capabilities(OpenCodeAdapter(relaunched.port())))->opencodeVersion, u"2.0"_s);
    EXPECT_TRUE(test::await(probe.capabilities(OpenCodeAdapter(opencode.port(), OpenCodeAdapter::API::v1, u"pw"_s))));
    // Only the call with a password adds to the earlier 2; the relaunched server counts its own
    // requests.
    EXPECT_EQ(probes(), 3);

    // A failure is never kept: the next link asks again.
    opencode.route("GET", u"/global/health"_s, FakeReply::empty(500));
    now += std::chrono::seconds(2);
    EXPECT_FALSE(test::await(probe.capabilities(adapter)));
    EXPECT_FALSE(test::await(probe.capabilities(adapter)));
    EXPECT_EQ(probes(), 5);
}

TEST(ReadyProbe, CallersWhileAProbeRunsWaitForItRatherThanStartTheirOwn)
{
    FakeOpenCodeServer opencode;
    opencode.route("GET", u"/global/health"_s, FakeReply::hold());
    ReadyProbe probe;
    const OpenCodeAdapter adapter(opencode.port());
    probe.warm(adapter);
    auto first = probe.capabilities(adapter);
    auto second = probe.capabilities(adapter);
    probe.warm(adapter);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return opencode.heldCount() == 1; }));
    opencode.releaseHeld(FakeReply::json(QJsonObject{{u"healthy"_s, true}, {u"version"_s, u"1.2.3"_s}}));
    EXPECT_EQ(test::await(std::move(first))->opencodeVersion, u"1.2.3"_s);
    EXPECT_EQ(test::await(std::move(second))->opencodeVersion, u"1.2.3"_s);
    EXPECT_EQ(opencode.requestsTo(u"/global/health"_s).size(), 1);

    // A failure reaches everyone who waited for it, and is not kept.
    opencode.route("GET", u"/global/health"_s, FakeReply::empty(500));
    // A new probe holds no earlier success, so the 1.2.3 answer cannot hide the failure.
    ReadyProbe later;
    auto a = later.capabilities(adapter);
    auto b = later.capabilities(adapter);
    EXPECT_FALSE(test::await(std::move(a)));
    EXPECT_FALSE(test::await(std::move(b)));
    // One request from the held round above plus one that a and b shared.
    EXPECT_EQ(opencode.requestsTo(u"/global/health"_s).size(), 2);
    EXPECT_FALSE(test::await(later.capabilities(adapter)));
    EXPECT_EQ(opencode.requestsTo(u"/global/health"_s).size(), 3);
}

} // namespace
} // namespace kestrel
