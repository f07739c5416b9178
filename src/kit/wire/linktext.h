#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <algorithm>

// What a link says when it cannot give the Mac's answer; shown to the user as it stands.
namespace kestrel::LinkText {

inline QString brokenPairing(const QString &peerName)
{
    return QStringLiteral("The pairing with ") + peerName + QStringLiteral(" is broken \u2014 pair the two Macs again.");
}
inline constexpr QStringView notPaired = u"This Mac isn't paired with a Mac yet.";
// A paired Mac refused this device's key: it revoked the pairing (or lost it).
inline QString noLongerAccepted(const QString &macName)
{
    return macName + QStringLiteral(" no longer accepts this device. To use it from here again, pair the two again "
                                    "from Devices on both computers.");
}
inline constexpr QStringView loopbackUnreachable = u"Couldn't reach the agent server on this Mac.";
inline QString strangerOnLoopback(quint16 port)
{
    return QStringLiteral("Another program answers on port ") + QString::number(port) +
           QStringLiteral(" of this computer, not this Kestrel. Quit it, or give Kestrel another port with the "
                          "ServerPort setting, then restart Kestrel.");
}
inline constexpr QStringView noConversation = u"Couldn't start a conversation with your Mac.";
inline constexpr QStringView macUnreachable =
    u"Couldn't reach your Mac. Make sure the companion app is running on it and it's awake.";
inline constexpr QStringView lostConnection = u"Lost the connection to your Mac.";

// What a link to a paired Mac tried before it gave up, each piece one path, after the failure's
// own words: "… Tried the local network, where …, and the cloud folder, where …."
inline QString withTried(const QString &failure, const QStringList &pieces)
{
    if (pieces.isEmpty())
        return failure;
    return failure + QStringLiteral(" Tried ") + pieces.join(QStringLiteral(", and ")) + u'.';
}

// The local network: `found` services found there, none of which answered; `daemon` whether
// the Avahi daemon browsed for them on this machine.
inline QString localNetworkTried(qsizetype found, bool daemon)
{
    if (found > 0)
        return QStringLiteral("the local network, where ") +
               (found == 1 ? QStringLiteral("one Kestrel was found but did not answer")
                           : QString::number(found) + QStringLiteral(" Kestrels were found but none answered"));
    if (daemon)
        return QStringLiteral("the local network, where no Kestrel was found");
    return QStringLiteral("the local network, where no Kestrel was found (finding one there needs the Avahi "
                          "daemon running on both computers, and it isn't running on this one)");
}

// "12 s", "3 minutes", "2 hours", "4 days".
inline QString roughAge(qint64 seconds)
{
    const auto count = [](qint64 n, const char *one, const char *many) -> QString {
        return QString::number(n) + u' ' + QLatin1StringView(n == 1 ? one : many);
    };
    if (seconds < 120)
        return QString::number(std::max<qint64>(seconds, 0)) + QStringLiteral(" s");
    if (seconds < 2 * 3600)
        return count(seconds / 60, "minute", "minutes");
    if (seconds < 2 * 86400)
        return count(seconds / 3600, "hour", "hours");
    return count(seconds / 86400, "day", "days");
}

inline constexpr QStringView cloudHasNoRecord =
    u"the cloud folder, which holds no record of your Mac (the CloudFolder setting must name one folder that a "
    u"sync tool keeps the same on both computers)";
inline constexpr QStringView cloudRecordHasNoAddress =
    u"the cloud folder, where your Mac's record names no address to reach it at";
// The record was written `age` seconds ago and names these addresses, none of which answered.
inline QString cloudAddressesSilent(qint64 age, const QString &addresses, qint64 seconds)
{
    return QStringLiteral("the cloud folder, where your Mac's record (written ") + roughAge(age) +
           QStringLiteral(" ago) names ") + addresses + QStringLiteral("; nothing answered there for ") +
           QString::number(seconds) + QStringLiteral(" s");
}
inline QString punchedPathSilent(qint64 seconds)
{
    return QStringLiteral("the cloud folder, which gave a way through to your Mac, but nothing answered on it for ") +
           QString::number(seconds) + QStringLiteral(" s");
}

} // namespace kestrel::LinkText
