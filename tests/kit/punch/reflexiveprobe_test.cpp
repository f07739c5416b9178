/*
 * Drives the STUN probe and the hole-punching candidate helpers without a network. RequestLog
 * takes the probe's outgoing requests and keeps their transaction IDs; answers are built from
 * those IDs and fed back through handle(), so the order of probes and answers decides what is
 * accepted. The settings tests write list strings into a Settings object in a temporary directory
 * and check what is parsed from them. The last test turns addresses into candidate text, reads
 * candidates back and takes them from a peer's record.
 */
#include "kit/core/settings.h"
#include "kit/pairing/pairedpeer.h"
#include "kit/pairing/peerrecord.h"
#include "kit/punch/candidates.h"
#include "kit/punch/reflexiveprobe.h"
#include "support/punchlink.h"
#include "support/logcapture.h"
#include "support/stunresponder.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::StunResponder;

// Records what the probe sends, as STUN requests.
class RequestLog final : public DatagramPort {
public:
    // A STUN header holds type, length and magic cookie in its first 8 bytes, then the 12-byte
    // transaction ID, which is what ties an answer to its request.
    void send(const QByteArray &bytes, const PeerEndpoint &to) override { sent.emplace_back(bytes.mid(8, 12), to); }
    std::vector<std::pair<QByteArray, PeerEndpoint>> sent;
};

TEST(ReflexiveProbe, AsksEveryServerAndKnowsOnlyAnswersToItsLatestRequests)
{
    const QList<StunServer> servers = {{u"192.0.2.1"_s, 3478}, {u"192.0.2.2"_s, 19302}};
    ReflexiveProbe probe(servers);
    auto port = std::make_shared<RequestLog>();
    probe.probe(port);
    ASSERT_EQ(port->sent.size(), 2u);
    EXPECT_EQ(port->sent[0].second, (PeerEndpoint{u"192.0.2.1"_s, 3478}));
    EXPECT_EQ(port->sent[1].second, (PeerEndpoint{u"192.0.2.2"_s, 19302}));
    // Copied, not referenced: the later probes append to the vector, and a reallocation would
    // leave a reference dangling.
    const QByteArray first = port->sent[0].first;

    const PeerEndpoint mapped{u"203.0.113.7"_s, 51000};
    test::LogCapture log;
    struct Step {
        const char *name;
        QByteArray datagram;
        // The first tells whether the datagram answered a known request, the second whether it
        // also moved the endpoint.
        bool answered, changed;
    };
    // The order matters, as one probe sees all steps: the second server's answer repeats the
    // endpoint and so changes nothing, while port 51001 differs from the stored 51000.
    const Step steps[] = {
        {"the first answer", StunResponder::answer(first, mapped), true, true},
        {"the same endpoint again", StunResponder::answer(port->sent[1].first, mapped), true, false},
        {"another port", StunResponder::answer(first, {mapped.host, 51001}), true, true},
        {"a foreign transaction", StunResponder::answer(QByteArray(12, '\x7f'), mapped), false, false},
        {"a punched datagram", QByteArray(49, '\1'), false, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const auto answer = probe.handle(step.datagram);
        EXPECT_EQ(answer.answered, step.answered);
        EXPECT_EQ(answer.changed, step.changed);
    }
    // The two refused datagrams came last and left the endpoint alone.
    EXPECT_EQ(probe.reflexive(), (PeerEndpoint{mapped.host, 51001}));
    // Three answers were accepted but only two lines logged, since a repeated endpoint is silent.
    EXPECT_EQ(log.messages(u"kestrel.punch"_s),
              (QStringList{u"reflexive endpoint: 203.0.113.7:51000"_s, u"reflexive endpoint: 203.0.113.7:51001"_s}));

    // Eight requests are remembered: after four more probes the first is no longer known.
    for (int i = 0; i < 4; ++i)
        probe.probe(port);
    EXPECT_FALSE(probe.handle(StunResponder::answer(first, mapped)).answered);
    // Two servers and five probes make ten requests, so entries 0 and 1 are forgotten and entry 2
    // is the oldest still known.
    EXPECT_TRUE(probe.handle(StunResponder::answer(port->sent[2].first, mapped)).answered);
}

TEST(ReflexiveProbe, ServersComeFromTheSettings)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(u"s.ini"_s));
    // Nothing is set yet, so these are the defaults. An empty string, the first case below, gives
    // no servers instead.
    EXPECT_EQ(stunServers(settings).size(), 2);
    EXPECT_EQ(stunServers(settings)[0].port, 19302);
    // Bad entries are dropped one by one without losing the rest: a missing port, an empty host,
    // port 0 and a port above 65535 go, and ok:7 stays.
    const std::pair<QString, QList<StunServer>> cases[] = {
        {u""_s, {}},
        {u"127.0.0.1:3478"_s, {{u"127.0.0.1"_s, 3478}}},
        {u"stun.example:1, 10.0.0.1:2"_s, {{u"stun.example"_s, 1}, {u"10.0.0.1"_s, 2}}},
        {u"no-port,:5, :6,host:0,host:99999,ok:7"_s, {{u"ok"_s, 7}}},
    };
    for (const auto &[text, servers] : cases) {
        SCOPED_TRACE(qPrintable(text));
        settings.setString(QString(ReflexiveProbe::serversKey), text);
        EXPECT_EQ(stunServers(settings), servers);
    }
}

TEST(Candidates, TheAddressSettingGivesItsIPv4EntriesAlone)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(u"s.ini"_s));
    // An unset key gives nullopt, whereas a set key without a usable address gives an empty list,
    // so callers can tell the two apart.
    EXPECT_EQ(candidateAddressOverride(settings), std::nullopt);
    const std::pair<QString, QStringList> cases[] = {
        {u"10.0.0.2"_s, {u"10.0.0.2"_s}},
        {u" 10.0.0.2 , 192.168.1.9,"_s, {u"10.0.0.2"_s, u"192.168.1.9"_s}},
        {u"fe80::1,10.0.0.2,host.example,10.0.0.2:99,"_s, {u"10.0.0.2"_s}},
        {u"nothing usable"_s, {}},
    };
    for (const auto &[text, addresses] : cases) {
        SCOPED_TRACE(qPrintable(text));
        settings.setString(u"PunchCandidateAddresses"_s, text);
        EXPECT_EQ(candidateAddressOverride(settings), addresses);
    }
}

TEST(Candidates, ListLocalAddressesThenTheReflexiveEndpoint)
{
    const PeerEndpoint reflexive{u"203.0.113.7"_s, 51000};
    // Local addresses take the given port 4000; the reflexive endpoint keeps its own and goes
    // last.
    EXPECT_EQ(localCandidates(4000, reflexive, QStringList{u"192.168.1.2"_s, u"10.0.0.3"_s}),
              (QStringList{u"192.168.1.2:4000"_s, u"10.0.0.3:4000"_s, u"203.0.113.7:51000"_s}));
    EXPECT_EQ(localCandidates(4000, std::nullopt, QStringList{}), QStringList{});
    // Duplicates are kept, so the list may name one endpoint twice.
    EXPECT_EQ(localCandidates(4000, PeerEndpoint{u"10.0.0.3"_s, 4000}, QStringList{u"10.0.0.3"_s}),
              (QStringList{u"10.0.0.3:4000"_s, u"10.0.0.3:4000"_s}));
    EXPECT_EQ(candidatesText({}), u"none"_s);
    EXPECT_EQ(candidatesText(readCandidates({u"192.0.2.7:51000"_s, u"no-port"_s, u"a:b:c"_s, u"10.0.0.1:1"_s})),
              u"192.0.2.7:51000,10.0.0.1:1"_s);

    // A record is read only when it carries the key the peer was paired with.
    const PairedPeer peer{u"ID"_s, u"Mac A"_s, DeviceRole::mac, QByteArray(32, 'a'), Date{}, false};
    PeerRecord record;
    record.deviceName = u"Mac Z"_s;
    record.pubKeyAgreement = peer.pubKeyAgreement;
    record.endpoints = QStringList{u"192.0.2.7:51000"_s, u"junk"_s};
    // The names differ here, yet the record is accepted because the keys match; the junk endpoint
    // is merely skipped.
    EXPECT_EQ(peerCandidates(record, peer), (QList<PeerEndpoint>{{u"192.0.2.7"_s, 51000}}));
    record.pubKeyAgreement = QByteArray(32, 'z');
    test::LogCapture log;
    // A wrong key gives nullopt, not an empty list.
    EXPECT_EQ(peerCandidates(record, peer), std::nullopt);
    EXPECT_TRUE(log.contains(u"rendezvous record belongs to 'Mac Z', not the paired 'Mac A'"_s));
}

} // namespace
} // namespace kestrel
