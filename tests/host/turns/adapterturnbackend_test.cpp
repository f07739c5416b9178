// The turn engine's OpenCode calls against a strict v2 server.
#include "host/turns/adapterturnbackend.h"

#include "host/opencode/adaptertesting.h"

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeRequest;

// A prompt or a command whose attachment the server cannot take is refused before anything of
// the session changes: not its model, not its agent.
TEST(AdapterTurnBackendV2, ARefusedAttachmentChangesNothingOnTheServer)
{
    const Attachment archive{u"1"_s, u"bundle.zip"_s, u"application/zip"_s,
                             QString::fromLatin1(QByteArray("PK\x03\x04\x14\x00\x00\x00").toBase64())};
    // The text file is one the server can take. It comes first in both calls, so a single
    // unreadable attachment must be enough to stop the whole send.
    const Attachment notes{u"2"_s, u"notes.txt"_s, u"text/plain"_s, QString::fromLatin1(QByteArray("hi").toBase64())};
    const QString refusal = u"bundle.zip isn't something the model can read. Send text files, images, or PDFs."_s;
    const struct {
        const char *name;
        std::function<OpenCodeAdapter::Outcome<Ok>(const OpenCodeAdapter &)> send;
    } cases[] = {
        {"a prompt",
         [&](const OpenCodeAdapter &adapter) {
             // The backend lives on the lambda's stack. That works because the await hands back a
             // finished result before the lambda returns.
             AdapterTurnBackend backend(adapter);
             return test::await(
                 backend.promptV2(u"ses_1"_s, u"q"_s, u"n"_s, u"plan"_s, u"look"_s, {notes, archive}));
         }},
        {"a slash command",
         [&](const OpenCodeAdapter &adapter) {
             AdapterTurnBackend backend(adapter);
             return test::await(backend.runCommand(u"ses_1"_s, u"/p"_s, u"review"_s, u"this"_s, u"q"_s, u"n"_s,
                                                   {notes, archive}, u"plan"_s));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, so requests or session changes from the prompt cannot
        // show up in the command's checks.
        test::StrictV2 v2(u"ses_1"_s);
        // The session starts with model p/m and agent build, while both calls pass q, n and plan.
        // A switch made ahead of the refusal would therefore leave the session different from this
        // object.
        const QJsonObject before =
            test::object(R"({"id":"ses_1","model":{"providerID":"p","id":"m"},"agent":"build"})");
        v2.fake.sessions.insert(u"ses_1"_s, before);
        // The command is listed so that the second case fails on its attachment and not on an
        // unknown name.
        v2.fake.commands = test::json(R"([{"name":"review"}])").toArray();
        const auto result = c.send(v2.adapter);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().description(), refusal);
        EXPECT_EQ(v2.fake.sessions.value(u"ses_1"_s), before);
        // Reads are allowed before the refusal. A write fails the test even if it leaves the
        // session looking the same.
        for (const FakeRequest &r : v2.server.requests())
            EXPECT_EQ(r.method, "GET") << r.target.toStdString();
        EXPECT_TRUE(v2.fake.refused().isEmpty());
    }
}

} // namespace
} // namespace kestrel
