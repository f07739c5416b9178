#pragma once

#include <QString>
#include <QStringView>

// What a link says when it cannot give the Mac's answer; shown to the user as it stands.
namespace kestrel::LinkText {

inline QString brokenPairing(const QString &peerName)
{
    return QStringLiteral("The pairing with ") + peerName + QStringLiteral(" is broken \u2014 pair the two Macs again.");
}
inline constexpr QStringView notPaired = u"This Mac isn't paired with a Mac yet.";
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

} // namespace kestrel::LinkText
