/*
 * Checks how long ReadyProbe reuses a healthy answer and what makes it ask again: elapsed time, a
 * different server or password, or a failure. The probe reads its clock from a local variable, so
 * the test moves time by adding to it and never sleeps. The request counts add up over the whole
 * test, so each step builds on the ones before it.
 */
#include "host/server/readyprobe.h"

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

    // 999 + 1 makes exactly 1,000 ms, at which the kept answer no longer serves.
    now += std::chrono::milliseconds(1);
    EXPECT_TRUE(test::await(probe.capabilities(adapter)));
    EXPECT_EQ(probes(), 2);

    // Another launch (another port, another password) is asked afresh.
    relaunched.setVersion(u"2.0"_s);
    EXPECT_EQ(test::await(probe.capabilities(OpenCodeAdapter(relaunched.port())))->opencodeVersion, u"2.0"_s);
    EXPECT_TRUE(test::await(probe.capabilities(OpenCodeAdapter(opencode.port(), OpenCodeAdapter::API::v1, u"pw"_s))));
    // Only the password's request adds to this count; the relaunched server received its own.
    EXPECT_EQ(probes(), 3);

    // A failure is never kept: the next link asks again.
    opencode.route("GET", u"/global/health"_s, FakeReply::empty(500));
    // Two seconds outlast any answer kept above, so both calls must ask: 3 + 2 = 5.
    now += std::chrono::seconds(2);
    EXPECT_FALSE(test::await(probe.capabilities(adapter)));
    EXPECT_FALSE(test::await(probe.capabilities(adapter)));
    EXPECT_EQ(probes(), 5);
}

} // namespace
} // namespace kestrel
