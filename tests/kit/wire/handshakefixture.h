#pragma once

// Pieces the handshake tests share: keys, a scripted peer that speaks raw lines over one
// end of a transport, and auth lines made by hand.

#include "kit/wire/lineframer.h"
#include "kit/wire/messages.h"
#include "kit/wire/securechannel.h"
#include "kit/wire/security.h"
#include "kit/wire/squeeze.h"
#include "kit/wire/wiretransport.h"

#include <QTest>

#include <gtest/gtest.h>

namespace kestrel::Wire::test {

inline QByteArray key(char seed)
{
    QByteArray k(32, Qt::Uninitialized);
    for (int i = 0; i < 32; ++i)
        k[i] = char(seed * 37 + i);
    return k;
}

inline bool waitFor(const std::function<bool()> &condition) { return QTest::qWaitFor(condition, 5000); }

// One end of a stream driven by the test: it reads lines and writes whatever it is told.
struct RawPeer {
    WireTransport &transport;
    LineFramer framer;
    QList<QByteArray> lines;
    bool closed = false;
    std::optional<QString> reason;

    explicit RawPeer(WireTransport &t) : transport(t)
    {
        transport.onBytes = [this](const QByteArray &bytes) { lines += framer.feed(bytes); };
        transport.onClosed = [this](const std::optional<QString> &why) {
            closed = true;
            reason = why;
        };
        transport.start();
    }
    bool waitLines(qsizetype count) { return waitFor([&] { return lines.size() >= count; }); }
    bool waitClosed() { return waitFor([&] { return closed; }); }
    void send(const QByteArray &bytes) { transport.send(bytes); }
    void sendLine(const QByteArray &line) { transport.send(line + '\n'); }

    Event plainEvent(qsizetype index) const
    {
        auto event = Event::decode(lines.value(index));
        EXPECT_TRUE(event) << lines.value(index).toStdString();
        return event ? *event : Event();
    }
    // A sealed line opened and decompressed; the raw payload too, to see whether it was compressed.
    Event sealedEvent(const SecureChannel &channel, qsizetype index, QByteArray *payload = nullptr) const
    {
        const auto opened = channel.open(lines.value(index));
        EXPECT_TRUE(opened) << "line " << index << " does not open";
        if (payload && opened)
            *payload = *opened;
        const auto json = opened ? Squeeze::decompress(*opened) : std::nullopt;
        auto event = json ? Event::decode(*json) : Result<Event>(makeError(QString()));
        EXPECT_TRUE(event);
        return event ? *event : Event();
    }
};

inline QByteArray authLine(const QByteArray &withKey, const QString &serverNonce, const QString &clientNonce,
                           const QString &name, std::optional<bool> compress = true)
{
    const QString tag = Security::authTag(withKey, serverNonce, clientNonce, name);
    return *Auth(name, clientNonce, tag, compress).encode();
}

inline QByteArray sealedLine(const SecureChannel &channel, const QByteArray &payload)
{
    QByteArray line = *channel.seal(payload);
    line.chop(1);
    return line;
}

inline Event withText(const char *kind, const QString &text)
{
    Event event;
    event.kind = QString::fromLatin1(kind);
    event.text = text;
    return event;
}

// The three ways a peer states whether it reads compressed payloads, and whether its
// large payloads should then travel compressed.
struct CompressFlag {
    const char *what;
    std::optional<bool> compress;
    bool compressed;
};
inline const CompressFlag compressFlags[] = {
    {"compress absent", std::nullopt, false},
    {"compress false", false, false},
    {"compress true", true, true},
};

// Compressible text of a given size.
inline QString longText(qsizetype size)
{
    QString text;
    while (text.size() < size)
        text += QStringLiteral("a line of the transcript, ");
    text.truncate(size);
    return text;
}

} // namespace kestrel::Wire::test
