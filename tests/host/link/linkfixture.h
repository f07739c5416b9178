#pragma once

#include "support/serverfixture.h"
#include "kit/link/companionlink.h"
#include "support/await.h"

#include <QTest>

namespace kestrel::test {

// This machine's server (the fixture's) and links over an environment of their own: the
// loopback port is the server's, discovery reads the fixture's folder registry.
class LinkFixture : public ServerFixture {
protected:
    QString registry() const { return serverOptions.registryFolder; }

    std::shared_ptr<LinkEnvironment> linkEnvironment(PairingStore *store, Timers &timers = Timers::system())
    {
        auto env = std::make_shared<LinkEnvironment>(store, timers);
        env->serverPort = [this] { return server ? server->serverPort() : quint16(0); };
        env->makeBrowser = [folder = registry()] {
            return std::make_unique<DnsSdBrowser>(DnsSdBrowser::Mode::folderOnly, folder);
        };
        env->deviceName = QStringLiteral("Desk");
        return env;
    }
};

// Every event to the end; a stream that does not end within the limit fails the test.
inline QList<Wire::Event> readAll(EventStream &stream, int limitMs = 10000)
{
    QList<Wire::Event> out;
    const bool ended = QTest::qWaitFor(
        [&] {
            while (auto event = stream.take())
                out.append(*event);
            return stream.atEnd();
        },
        limitMs);
    EXPECT_TRUE(ended) << "the stream did not end";
    return out;
}

// The next event, waiting for it; nothing at the end.
inline std::optional<Wire::Event> nextEvent(EventStream &stream)
{
    return await([](EventStream &s) -> QCoro::Task<std::optional<Wire::Event>> { co_return co_await s.next(); }(stream));
}

inline QStringList kinds(const QList<Wire::Event> &events)
{
    QStringList out;
    for (const Wire::Event &event : events)
        out.append(event.kind);
    return out;
}

inline Wire::Event failure(const QString &text, std::optional<bool> local)
{
    Wire::Event failed(Wire::EventKind::failed);
    failed.text = text;
    failed.local = local;
    return failed;
}

// A Mac's refusal as the link hands it on: from the Mac, so not local, and marked refused.
inline Wire::Event refusal(const QString &text)
{
    Wire::Event refused = failure(text, std::nullopt);
    refused.refused = true;
    return refused;
}

} // namespace kestrel::test
