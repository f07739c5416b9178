// Links to a paired Mac: a second instance found by discovery (the folder registry here),
// the punched path when discovery finds nothing, and every way of failing on the way.
#include "fakemac.h"
#include "host/server/serverenvironment.h"
#include "linkfixture.h"

#include "kit/link/refusalmemory.h"
#include "kit/present/imageshaping.h"
#include "kit/wire/clienthandshake.h"
#include "kit/wire/constants.h"
#include "kit/wire/linktext.h"
#include "kit/wire/serverhandshake.h"
#include "support/manualtimers.h"
#include "support/memorytransport.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <unistd.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// The punched path as a test wants it: a stream it made, an error, or (while `held`) no
// answer yet. Counts the times it was asked.
class ScriptedPunchedPath final : public PunchedPath {
public:
    std::function<Result<std::unique_ptr<WireTransport>, PairingError>()> answer;
    int asked = 0;
    std::optional<PairedPeer> askedFor;

    QCoro::Task<Result<std::unique_ptr<WireTransport>, PairingError>> open(const PairedPeer &peer) override
    {
        ++asked;
        askedFor = peer;
        if (!answer)
            co_return PairingError::network(u"no answer scripted"_s);
        co_return answer();
    }
};

// Instance B: a second Kestrel on this machine with its own settings, keys, paired peers
// and server, advertised in the same folder registry as the fixture's instance A.
struct SecondInstance {
    QTemporaryDir dir;
    Settings settings{dir.filePath(u"settings.ini"_s)};
    MemoryKeychain keychain;
    DeviceIdentity identity{keychain};
    PairingStore pairing{settings, identity};
    ConnectedClients clients;
    std::shared_ptr<ServerEnvironment> env = std::make_shared<ServerEnvironment>();
    std::unique_ptr<RemoteServer> server;

    explicit SecondInstance(const QString &registry)
    {
        env->adapter = [] { return std::nullopt; };
        env->pairing = &pairing;
        env->clients = &clients;
        RemoteServer::Options options;
        options.address = QHostAddress::LocalHost;
        options.port = 0;
        options.advertising = DnsSdPublisher::Mode::folderOnly;
        options.registryFolder = registry;
        server = std::make_unique<RemoteServer>(env, options);
        server->start();
    }
};

class PairedLinkTest : public LinkFixture {
protected:
    QByteArray publicKey(const DeviceIdentity &identity) { return identity.agreementKey().value().publicKey(); }

    PairedPeer macPeer(const QString &id, const QString &name, QByteArray key)
    {
        return PairedPeer{id, name, DeviceRole::mac, std::move(key), Date::now(), false};
    }

    // Lists a service in the registry as a Kestrel on this machine would.
    void advertise(const QString &name, quint16 port)
    {
        QDir().mkpath(registry());
        QFile file(registry() + u'/' + name + u".json"_s);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{u"name"_s, name},
                                             {u"type"_s, QString(Wire::serviceType)},
                                             {u"host"_s, u"here"_s},
                                             {u"port"_s, int(port)},
                                             {u"pid"_s, qint64(::getpid())}})
                       .toJson());
    }
};

TEST_F(PairedLinkTest, ASecondInstanceReachesThePairedMacThroughDiscoveryAndNotItself)
{
    opencode.setFallback([](const FakeRequest &) { return FakeReply::json(QJsonArray{}); });
    startServer(); // instance A, advertised in the registry
    SecondInstance b(registry());
    ASSERT_TRUE(b.server->listening());
    // Paired both ways, as two Macs that paired with each other are. B's own server takes
    // the very same channel key, and is in the registry too.
    pairing.add(macPeer(u"MAC-B"_s, u"Mac B"_s, publicKey(b.identity)));
    const PairedPeer a = macPeer(u"MAC-A"_s, u"Mac A"_s, publicKey(mac));
    b.pairing.add(a);
    ASSERT_EQ(DnsSdRegistry::browse(registry(), QString(Wire::serviceType)).size(), 2);
    // Whichever the registry lists first, B's own service must never be the one tried; and
    // once A answers, nothing listed after it is.
    advertise(u"0-listed-first"_s, b.server->serverPort());
    FakeMac after(FakeMac::Part::refuse);
    advertise(u"zz-listed-last"_s, after.port());

    auto env = linkEnvironment(&b.pairing);
    env->serverPort = [&] { return b.server->serverPort(); };
    auto punched = std::make_shared<ScriptedPunchedPath>();
    env->punched = punched;
    CompanionLinkFactory links(env);

    for (const LinkTarget &target : {LinkTarget::peer(a), LinkTarget::paired()}) {
        const QList<Wire::Event> events = readAll(*links.make(target)->stream(request("projects")));
        EXPECT_EQ(kinds(events), (QStringList{u"ready"_s, u"projects"_s, u"done"_s}));
    }
    EXPECT_EQ(punched->asked, 0);
    EXPECT_EQ(after.connections(), 0);
    ASSERT_FALSE(clients.clients().isEmpty());
    EXPECT_EQ(clients.clients().last().name, u"Desk"_s);
    EXPECT_FALSE(clients.clients().last().loopback);
    EXPECT_TRUE(b.clients.clients().isEmpty());
}

// The Mac revokes this device while a link of it is open (a watch, as a pane keeps): the link
// hears it in words at once, under the channel, and every later link to that Mac says the same
// without dialling, however long after and wherever the Mac has gone, until the two pair again.
TEST_F(PairedLinkTest, AMacThatRevokesThisDeviceMidLinkIsToldAtOnceAndNotDialledAgain)
{
    const QString project = dir.filePath(u"project"_s);
    hold(project);
    opencode.route("GET", u"/session/ses_1"_s, FakeReply::json(QJsonObject{{u"id"_s, u"ses_1"_s}}));
    opencode.setFallback([](const FakeRequest &) { return FakeReply::json(QJsonArray{}); });
    startServer(); // instance A, the Mac, advertised in the registry
    SecondInstance b(registry()); // this device's store and keys
    pairing.add(macPeer(u"MAC-B"_s, u"Desk"_s, publicKey(b.identity)));
    const PairedPeer a = macPeer(u"MAC-A"_s, u"Mac A"_s, publicKey(mac));
    b.pairing.add(a);
    ManualTimers timers;
    auto env = linkEnvironment(&b.pairing, timers);
    env->serverPort = [&] { return b.server->serverPort(); };
    auto punched = std::make_shared<ScriptedPunchedPath>();
    env->punched = punched;
    CompanionLinkFactory links(env);
    const QList<Wire::Event> refused{refusal(LinkText::noLongerAccepted(u"Mac A"_s)), Wire::Event::done()};

    Wire::Request watch = request("watch");
    watch.project = project;
    watch.session = u"ses_1"_s;
    auto stream = links.make(LinkTarget::peer(a))->stream(watch);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !clients.clients().isEmpty() && clients.clients().last().name == u"Desk"_s; }, 10000));
    QTest::qWait(100);
    ASSERT_FALSE(stream->isFinished()) << "the watch stays open";

    QElapsedTimer since;
    since.start();
    pairing.remove(u"MAC-B"_s);
    const QList<Wire::Event> events = readAll(*stream, 5000);
    EXPECT_LT(since.elapsed(), 2000) << "told at once, not after a timeout";
    ASSERT_GE(events.size(), 2);
    EXPECT_EQ(events.mid(events.size() - 2), refused);
    EXPECT_EQ(events.first().kind, u"ready"_s);

    // The Mac gone from the network too, and the wait of any refusal long over: still its
    // refusal, at once, with nothing dialled, where an unreachable Mac would be told otherwise.
    stopServer();
    QDir(registry()).removeRecursively();
    timers.advance(RefusalMemory::longestWait * 2);
    since.restart();
    EXPECT_EQ(readAll(*links.make(LinkTarget::peer(a))->stream(request("projects"))), refused);
    EXPECT_LT(since.elapsed(), 500);
    EXPECT_EQ(punched->asked, 0);

    // Paired again, the Mac is asked again.
    b.pairing.add(macPeer(u"MAC-A"_s, u"Mac A"_s, publicKey(mac)));
    auto fresh = links.make(LinkTarget::peer(a))->stream(request("projects"));
    QTest::qWait(50);
    timers.advance(CompanionLink::discoveryWindow);
    const QList<Wire::Event> afterPairing = readAll(*fresh);
    EXPECT_EQ(punched->asked, 1);
    ASSERT_FALSE(afterPairing.isEmpty());
    EXPECT_TRUE(afterPairing.first().local.value_or(false)) << "not reached now, and said so";
}

// A Mac that refused this device is not dialled again for a while; paired again (a new key under
// the same id), it is, since the refusal was the old pairing's. What the link says names the
// Mac and how to pair again, where the Mac's own words speak of "this Mac" from its side.
TEST_F(PairedLinkTest, ARefusalIsRememberedForThePairingThatEarnedItAlone)
{
    FakeMac refusing(FakeMac::Part::refuse);
    advertise(u"refusing"_s, refusing.port());
    MemoryKeychain otherKeys;
    DeviceIdentity other{otherKeys};
    pairing.add(macPeer(u"MAC-R"_s, u"Mac R"_s, publicKey(other)));
    auto env = linkEnvironment(&pairing);
    env->punched = std::make_shared<NoPunchedPath>();
    CompanionLinkFactory links(env);
    const auto ask = [&](const PairedPeer &peer) {
        return readAll(*links.make(LinkTarget::peer(peer))->stream(request("projects")));
    };
    const QList<Wire::Event> refused{refusal(LinkText::noLongerAccepted(u"Mac R"_s)), Wire::Event::done()};
    EXPECT_EQ(LinkText::noLongerAccepted(u"Mac R"_s),
              u"Mac R no longer accepts this device. To use it from here again, pair the two again from Devices on "
              u"both computers."_s);

    const PairedPeer first = macPeer(u"MAC-R"_s, u"Mac R"_s, publicKey(other));
    EXPECT_EQ(ask(first), refused);
    ASSERT_EQ(refusing.connections(), 1);
    EXPECT_EQ(ask(first), refused);
    EXPECT_EQ(refusing.connections(), 1) << "answered from memory";

    MemoryKeychain newKeys;
    DeviceIdentity again{newKeys};
    EXPECT_EQ(ask(macPeer(u"MAC-R"_s, u"Mac R"_s, publicKey(again))), refused);
    EXPECT_EQ(refusing.connections(), 2) << "the new pairing is dialled";
}

// The same pair when discovery finds nothing: the punched path carries the request, with
// its images shrunk, to the Mac's end (a server handshake holding A's side of the key).
TEST_F(PairedLinkTest, WhenDiscoveryFindsNothingThePunchedPathCarriesTheRequestWithItsImagesShrunk)
{
    MemoryKeychain otherKeychain;
    DeviceIdentity other(otherKeychain);
    pairing.add(macPeer(u"MAC-B"_s, u"Mac B"_s, publicKey(other)));
    const PairedPeer a = macPeer(u"MAC-A"_s, u"Mac A"_s, publicKey(mac));
    const QByteArray channelKey = mac.channelKey(publicKey(other)).value();

    ManualTimers timers;
    Settings bSettings(dir.filePath(u"b.ini"_s));
    PairingStore bPairing(bSettings, other);
    bPairing.add(a);
    auto env = linkEnvironment(&bPairing, timers);
    auto punched = std::make_shared<ScriptedPunchedPath>();
    env->punched = punched;

    std::unique_ptr<MemoryTransport> macEnd;
    std::unique_ptr<Wire::ServerHandshake> macSide;
    std::optional<Wire::Request> received;
    punched->answer = [&]() -> Result<std::unique_ptr<WireTransport>, PairingError> {
        auto [near, far] = makeMemoryPipe();
        macEnd = std::move(far);
        macSide = std::make_unique<Wire::ServerHandshake>(
            macEnd.get(), Wire::ServerHandshake::Trust{[&] { return QList<Wire::TrustedKey>{{channelKey, false}}; },
                                                       [] { return true; }});
        QObject::connect(macSide.get(), &Wire::ServerHandshake::authenticated, macSide.get(),
                         [&] { macSide->sendReady(std::nullopt); });
        QObject::connect(macSide.get(), &Wire::ServerHandshake::requestReceived, macSide.get(),
                         [&](const Wire::Request &r) {
                             received = r;
                             macSide->send(Wire::Event(Wire::EventKind::done));
                         });
        macSide->start();
        // A memory transport holds what it receives until it is started; the attempt starts it.
        return std::unique_ptr<WireTransport>(std::move(near));
    };

    QImage photo(3000, 2000, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&buffer, "PNG"));
    Wire::Request prompt = request("prompt");
    prompt.text = u"What is this?"_s;
    prompt.attachments = QList<Attachment>{
        Attachment{u"a1"_s, u"photo.png"_s, u"image/png"_s, QString::fromLatin1(png.toBase64())},
        Attachment{u"a2"_s, u"notes.txt"_s, u"text/plain"_s, QString::fromLatin1(QByteArray("notes").toBase64())},
    };

    auto stream = CompanionLink(LinkTarget::peer(a), env).stream(prompt);
    QTest::qWait(20);
    EXPECT_EQ(punched->asked, 0); // discovery has its two seconds first
    timers.advance(CompanionLink::discoveryWindow);
    const QList<Wire::Event> events = readAll(*stream);
    EXPECT_EQ(kinds(events), (QStringList{u"ready"_s, u"done"_s}));
    ASSERT_EQ(punched->asked, 1);
    EXPECT_EQ(punched->askedFor->id, u"MAC-A"_s);

    ASSERT_TRUE(received);
    ASSERT_EQ(received->attachments->size(), 2);
    const Attachment &image = received->attachments->at(0);
    EXPECT_EQ(image.mime, u"image/jpeg"_s);
    EXPECT_EQ(image.id, u"a1"_s);
    const QImage sent = QImage::fromData(QByteArray::fromBase64(image.data.toLatin1()));
    EXPECT_EQ(sent.size(), QSize(800, 533));
    EXPECT_EQ(received->attachments->at(1), prompt.attachments->at(1));
    EXPECT_EQ(received->text, prompt.text);
}

TEST_F(PairedLinkTest, AMacWhoseKeyCannotBeMadeFailsAtOnceWithoutDialling)
{
    const PairedPeer broken = macPeer(u"MAC-X"_s, u"Studio"_s, QByteArray(5, 'x'));
    const struct {
        const char *name;
        QList<PairedPeer> stored;
        LinkTarget target;
        bool withStore;
        QString text;
    } cases[] = {
        {"the primary Mac of an empty store", {}, LinkTarget::paired(), true, LinkText::notPaired.toString()},
        {"a primary Mac with a broken key", {broken}, LinkTarget::paired(), true, LinkText::notPaired.toString()},
        {"a given Mac with a broken key", {}, LinkTarget::peer(broken), true,
         u"The pairing with Studio is broken \u2014 pair the two Macs again."_s},
        {"a given Mac and no store at all", {}, LinkTarget::peer(broken), false,
         u"The pairing with Studio is broken \u2014 pair the two Macs again."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pairing.save(c.stored);
        int browsers = 0;
        auto env = linkEnvironment(c.withStore ? &pairing : nullptr);
        env->makeBrowser = [&] {
            ++browsers;
            return std::make_unique<DnsSdBrowser>(DnsSdBrowser::Mode::folderOnly, registry());
        };
        auto punched = std::make_shared<ScriptedPunchedPath>();
        env->punched = punched;
        auto stream = CompanionLink(c.target, env).stream(request("projects"));
        // In the stream before it was handed back.
        EXPECT_TRUE(stream->isFinished());
        EXPECT_EQ(readAll(*stream), (QList<Wire::Event>{failure(c.text, true), Wire::Event(Wire::EventKind::done)}));
        EXPECT_EQ(browsers, 0);
        EXPECT_EQ(punched->asked, 0);
    }
}

// Everything that can go wrong between discovery and the punched path, on the test's clock.
TEST_F(PairedLinkTest, EachWayOfNotGettingAnAnswerEndsWithTheRightFailedAndDone)
{
    MemoryKeychain otherKeychain;
    DeviceIdentity other(otherKeychain);
    const PairedPeer a = macPeer(u"MAC-A"_s, u"Mac A"_s, publicKey(other));
    const QByteArray wrongKey(32, 'w');
    const Wire::Event done(Wire::EventKind::done);
    const Wire::Event refusedByA = refusal(LinkText::noLongerAccepted(u"Mac A"_s));

    enum class Punched { none, error, silent, refuses };
    // What each failure says it tried: the folder registry browsed, as without an Avahi daemon.
    const QString nothingFound = LinkText::localNetworkTried(0, false);
    const QString silentPath = LinkText::punchedPathSilent(15);
    const auto tried = [](const QString &failure, const QStringList &pieces) {
        return LinkText::withTried(failure, pieces);
    };
    const struct Case {
        const char *name;
        QList<std::pair<FakeMac::Part, QString>> endpoints; // advertised in this order
        Punched punched;
        QList<Wire::Event> expected;
        int dialled; // connections the endpoints saw, all together
    } cases[] = {
        {"nothing found and no punched path", {}, Punched::none,
         {failure(tried(LinkText::macUnreachable.toString(), {nothingFound}), true), done}, 0},
        {"nothing found, and the punched path's own words", {}, Punched::error,
         {failure(tried(u"Couldn't open a network connection on this Mac."_s, {nothingFound, u"the cloud folder, where …"_s}),
                  true),
          done},
         0},
        {"nothing found and a punched stream that stays silent", {}, Punched::silent,
         {failure(tried(LinkText::noConversation.toString(), {nothingFound, silentPath}), true), done}, 0},
        {"a Mac on the network says no and the punched path finds nothing",
         {{FakeMac::Part::refuse, u"This device isn't paired with this Mac."_s}}, Punched::error, {refusedByA, done}, 1},
        {"a Mac says no and the punched stream stays silent", {{FakeMac::Part::refuse, u"No."_s}}, Punched::silent,
         {refusedByA, done}, 1},
        {"two Macs say no", {{FakeMac::Part::refuse, u"First no."_s}, {FakeMac::Part::refuse, u"Second no."_s}},
         Punched::none, {refusedByA, done}, 2},
        {"the punched Mac's refusal wins over the network's", {{FakeMac::Part::refuse, u"Network no."_s}},
         Punched::refuses, {refusedByA, done}, 1},
        {"five hang up: three are tried",
         {{FakeMac::Part::hangUp, {}}, {FakeMac::Part::hangUp, {}}, {FakeMac::Part::hangUp, {}},
          {FakeMac::Part::hangUp, {}}, {FakeMac::Part::hangUp, {}}},
         Punched::none,
         {failure(tried(LinkText::macUnreachable.toString(), {LinkText::localNetworkTried(3, false)}), true), done}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(registry()).removeRecursively();
        std::vector<std::unique_ptr<FakeMac>> macs;
        for (qsizetype i = 0; i < c.endpoints.size(); ++i) {
            macs.push_back(std::make_unique<FakeMac>(c.endpoints[i].first, QByteArray(), c.endpoints[i].second));
            advertise(u"mac-%1"_s.arg(i), macs.back()->port());
        }
        ManualTimers timers;
        Settings bSettings(dir.filePath(u"b.ini"_s));
        PairingStore bPairing(bSettings, other);
        auto env = linkEnvironment(&bPairing, timers);
        auto punched = std::make_shared<ScriptedPunchedPath>();
        std::unique_ptr<MemoryTransport> macEnd;
        std::unique_ptr<Wire::ServerHandshake> macSide;
        switch (c.punched) {
        case Punched::none: env->punched = std::make_shared<NoPunchedPath>(); break;
        case Punched::error:
            env->punched = punched;
            punched->answer = [] {
                PairingError error = PairingError::network(u"Couldn't open a network connection on this Mac."_s);
                error.tried = u"the cloud folder, where …"_s;
                return error;
            };
            break;
        case Punched::silent:
        case Punched::refuses:
            env->punched = punched;
            punched->answer = [&, refuses = c.punched == Punched::refuses]() -> Result<std::unique_ptr<WireTransport>, PairingError> {
                auto [near, far] = makeMemoryPipe();
                macEnd = std::move(far);
                if (refuses) {
                    // A Mac that holds some other device's key.
                    macSide = std::make_unique<Wire::ServerHandshake>(
                        macEnd.get(), Wire::ServerHandshake::Trust{[&] { return QList<Wire::TrustedKey>{{wrongKey, false}}; },
                                                                   [] { return true; }});
                    macSide->setCloseDelay(10ms);
                    macSide->start();
                }
                return std::unique_ptr<WireTransport>(std::move(near));
            };
            break;
        }

        // The discovery window is armed where the browser is made; moving the clock before then
        // would leave the window open for good.
        bool browsing = false;
        env->makeBrowser = [&browsing, make = env->makeBrowser] {
            browsing = true;
            return make();
        };

        auto stream = CompanionLink(LinkTarget::peer(a), env).stream(request("projects"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return browsing; }, 5000));
        if (c.endpoints.isEmpty())
            timers.advance(CompanionLink::discoveryWindow);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stream->isFinished() || punched->asked > 0; }, 5000));
        if (c.punched == Punched::silent) {
            QTest::qWait(50);
            EXPECT_FALSE(stream->isFinished());
            timers.advance(CompanionLink::punchedDeadline);
        }
        EXPECT_EQ(readAll(*stream), c.expected);
        int dialled = 0;
        for (const auto &m : macs)
            dialled += m->connections();
        EXPECT_EQ(dialled, c.dialled);
    }
}

TEST_F(PairedLinkTest, AReaderThatLeavesDuringDiscoveryStopsIt)
{
    const PairedPeer a = macPeer(u"MAC-A"_s, u"Mac A"_s, publicKey(mac));
    ManualTimers timers;
    Settings bSettings(dir.filePath(u"b.ini"_s));
    MemoryKeychain otherKeychain;
    DeviceIdentity other(otherKeychain);
    PairingStore bPairing(bSettings, other);
    auto env = linkEnvironment(&bPairing, timers);
    QPointer<DnsSdBrowser> browser;
    env->makeBrowser = [&] {
        auto made = std::make_unique<DnsSdBrowser>(DnsSdBrowser::Mode::folderOnly, registry());
        browser = made.get();
        return made;
    };
    auto punched = std::make_shared<ScriptedPunchedPath>();
    env->punched = punched;

    auto stream = CompanionLink(LinkTarget::peer(a), env).stream(request("projects"));
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->backend(), DnsSdBrowser::Backend::folder);
    stream.reset();
    EXPECT_FALSE(browser);
    timers.advance(CompanionLink::discoveryWindow);
    QTest::qWait(20);
    EXPECT_EQ(punched->asked, 0);
}

} // namespace
} // namespace kestrel::test
