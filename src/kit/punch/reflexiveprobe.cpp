/*
 * Turns the configured server list into STUN requests sent from the caller's port, and picks their
 * responses out of the datagrams the caller hands back. Each request leaves its transaction id in
 * a bounded queue, and handle() tries a datagram against those ids, keeping the endpoint of the
 * latest match. Names resolve asynchronously, so some requests leave only after probe() has
 * returned.
 */
#include "kit/punch/reflexiveprobe.h"

#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/core/settingsschema.h"
#include "kit/net/stun.h"
#include "kit/net/udpsocket.h"

#include <QHostAddress>
#include <QHostInfo>

namespace kestrel {

namespace {

const QString defaultServers = QStringLiteral("stun.l.google.com:19302,stun1.l.google.com:19302");

} // namespace

QList<StunServer> stunServers(const Settings &settings)
{
    const QString text = settings.string(QString(ReflexiveProbe::serversKey)).value_or(defaultServers);
    QList<StunServer> out;
    // A doubled or trailing comma yields no entry and so no warning; a malformed entry is dropped
    // alone.
    for (const QString &entry : text.split(u',', Qt::SkipEmptyParts)) {
        if (const auto server = SettingsSchema::hostPortEntry(entry))
            out.append(StunServer{server->first, server->second});
        else
            qCWarning(lcPunch, "ignoring STUN server entry %s", qUtf8Printable(entry));
    }
    return out;
}

ReflexiveProbe::ReflexiveProbe(QList<StunServer> servers, QObject *parent)
    : QObject(parent), m_servers(std::move(servers))
{
}

void ReflexiveProbe::probe(const std::shared_ptr<DatagramPort> &port)
{
    for (const StunServer &server : std::as_const(m_servers)) {
        QHostAddress literal;
        // An IPv6 literal fails this test and takes the lookup below, which sends to IPv4
        // addresses only.
        if (literal.setAddress(server.host) && literal.protocol() == QAbstractSocket::IPv4Protocol) {
            sendTo(port, {literal.toString(), server.port});
            continue;
        }
        // A name that does not resolve is skipped without a word; the other servers still count.
        const quint16 serverPort = server.port;
        // With `this` as context, the callback runs on this object's thread and is dropped if the
        // object dies first; the captured port stays alive until then.
        QHostInfo::lookupHost(server.host, this, [this, port, serverPort](const QHostInfo &info) {
            for (const QHostAddress &address : info.addresses()) {
                if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                    sendTo(port, {address.toString(), serverPort});
                    return;
                }
            }
        });
    }
}

void ReflexiveProbe::sendTo(const std::shared_ptr<DatagramPort> &port, const PeerEndpoint &server)
{
    const StunBindingRequest request = stunBindingRequest();
    // With two servers, eight ids cover the last four rounds; a response to an older request is no
    // longer recognised.
    if (qsizetype(m_pending.size()) >= maxPending)
        m_pending.pop_front();
    m_pending.push_back(request.transactionId);
    port->send(request.bytes, server);
}

ReflexiveProbe::Answer ReflexiveProbe::handle(QByteArrayView datagram)
{
    for (const QByteArray &id : m_pending) {
        const auto endpoint = parseStunBindingResponse(datagram, id);
        if (!endpoint)
            continue;
        // An empty m_reflexive equals no endpoint, so the first response counts as a change; a
        // repeat of it returns {true, false}.
        if (m_reflexive == endpoint)
            return {true, false};
        m_reflexive = endpoint;
        qCInfo(lcPunch, "reflexive endpoint: %s", qUtf8Printable(endpoint->text()));
        return {true, true};
    }
    return {};
}

} // namespace kestrel
