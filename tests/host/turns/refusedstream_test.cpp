// A first prompt whose event stream the server refuses, against v1 and v2 routes of a fake
// OpenCode: the turn fails with the server's answer and nothing is made on the server.
#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "host/opencode/adaptertesting.h"
#include "host/opencode/eventstreamhub.h"
#include "host/turns/adapterturnbackend.h"
#include "host/turns/turnrunner.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"

#include "support/projectfolder.h"

#include <QTemporaryDir>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeReply;
using test::FakeRequest;

struct RefusalCase {
    const char *name;
    OpenCodeAPI api;
    int status;
    QString text;  // the turn's failure
    // The 401 cases expect false and the 503 cases true. The check below reads a missing flag as
    // false, so an event without the flag passes for a 401 but not for a 503.
    bool transient;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusalCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class RefusedStreamTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedStreamTest, NoSessionIsMadeForATurnWhoseStreamIsRefused)
{
    const RefusalCase &c = GetParam();
    QTemporaryDir dir;
    Settings settings{dir.filePath(u"settings.ini"_s)};
    MemoryKeychain keychain;
    ModelSourceStore sources;
    McpRegistry mcp(dir.filePath(u"opencode/opencode.json"_s), settings, keychain, sources);

    // Both servers answer everything else as a working one would, session creation included.
    test::FakeOpenCode v1;
    test::StrictV2 v2(u"ses_other"_s);
    // The message inside data is what has to reach the user: "not now" comes out as "OpenCode
    // /event: not now" on v1 and "OpenCode /api/event: not now" on v2.
    const QJsonObject refusal{{u"name"_s, u"Refused"_s}, {u"data"_s, QJsonObject{{u"message"_s, u"not now"_s}}}};
    v1.server.route("GET", u"/event"_s, FakeReply::json(refusal, c.status));
    v1.server.route("POST", u"/session"_s, FakeReply::json(QJsonObject{{u"id"_s, u"ses_made"_s}}));
    // An empty optional leaves the request to the fake's own answer, so the event stream is the
    // one path changed here.
    v2.fake.override = [&](const FakeRequest &r) -> std::optional<FakeReply> {
        if (r.path == u"/api/event"_s)
            return FakeReply::json(refusal, c.status);
        return std::nullopt;
    };
    const bool isV1 = c.api == OpenCodeAPI::v1;
    test::FakeOpenCodeServer &server = isV1 ? v1.server : v2.server;
    const OpenCodeAdapter adapter = isV1 ? v1.adapter : v2.adapter;
    mcp.adapter = [adapter]() -> std::optional<OpenCodeAdapter> { return adapter; };

    // A hub that keeps connections, as the app's does: a refused one must not be kept.
    EventStreamHub::Options options;
    // A minute is far longer than the test takes, so a count of 0 upstreams after a turn can't
    // come from a kept connection timing out.
    options.linger = std::chrono::minutes(1);
    EventStreamHub hub(options);

    QList<Wire::Event> events;
    // The second try uses the same hub as the first. Had the refused connection been kept, that
    // try would join it and the server would see one stream request instead of two.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Wire::Request request(Wire::RequestKind::prompt);
        request.project = test::existingProject();
        request.text = u"hi"_s;
        request.providerID = u"prov"_s;
        request.modelID = u"mod"_s;
        events.clear();
        QCoro::waitFor(TurnRunner::run(request, std::make_shared<AdapterTurnBackend>(adapter, &hub, &mcp),
                                    [&](const Wire::Event &e) { events.append(e); }));
        // This must be an assert, since the lines after it index both events.
        ASSERT_EQ(events.size(), 2);
        EXPECT_TRUE(events[0].is(Wire::EventKind::failed));
        EXPECT_EQ(events[0].text.value_or(QString()), c.text);
        EXPECT_EQ(events[0].transient.value_or(false), c.transient);
        EXPECT_TRUE(events[1].is(Wire::EventKind::done));
        EXPECT_EQ(hub.upstreamCount(), 0);
    }
    int streams = 0;
    // The session route would have answered a POST, so a session made too early shows up here as a
    // request that isn't a GET. The suffix test counts /event and /api/event alike, which lets one
    // loop serve both APIs.
    for (const FakeRequest &r : server.requests()) {
        EXPECT_EQ(r.method, "GET") << "nothing is made: " << r.target.toStdString();
        streams += r.path.endsWith(u"/event"_s) ? 1 : 0;
    }
    EXPECT_EQ(streams, 2) << "each try asks for the stream afresh";
    EXPECT_TRUE(v2.fake.refused().isEmpty());
}

// The case names become part of the test names, so they have to be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedStreamTest,
    ::testing::Values(RefusalCase{"v1_unauthorized", OpenCodeAPI::v1, 401, u"OpenCode /event: not now"_s, false},
                      RefusalCase{"v1_unavailable", OpenCodeAPI::v1, 503, u"OpenCode /event: not now"_s, true},
                      RefusalCase{"v2_unauthorized", OpenCodeAPI::v2, 401, u"OpenCode /api/event: not now"_s, false},
                      RefusalCase{"v2_unavailable", OpenCodeAPI::v2, 503, u"OpenCode /api/event: not now"_s, true}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace kestrel
