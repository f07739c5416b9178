#pragma once

#include <QString>
#include <QStringView>

// What the two ends of the handshake say when it does not succeed, shared by the server's
// connections and the client's link so both speak the same words.
namespace kestrel::Wire::HandshakeText {

// Server, plain "failed" before the channel exists.
inline constexpr QStringView expectedAuthentication = u"Expected authentication.";
inline constexpr QStringView notPairedWithThisMac = u"This device isn't paired with this Mac.";
inline constexpr QStringView noPairedDevices =
    u"This Mac isn't paired with a device yet. Open Devices in the Mac menu bar app to pair.";

// Server, sealed "failed" in place of an answer or a request the memory budget has no room for.
// The first waits on other links; the second would not fit however idle the Mac is.
inline QString busySending(const QString &what)
{
    return what + QStringLiteral(" can't be sent right now: other large answers are still on their way. Try again in a moment.");
}
inline QString lineTooLong(qint64 limitMiB)
{
    return QStringLiteral("This request is too large: one request can be at most ") + QString::number(limitMiB)
           + QStringLiteral(" MiB.");
}

inline QString requestTooLarge(qint64 limitMiB, bool othersHoldRoom)
{
    const QString limit = QString::number(limitMiB) + QStringLiteral(" MiB");
    if (othersHoldRoom)
        return QStringLiteral("This request can't be taken right now: with the answers and requests under way it "
                              "would pass the ")
               + limit + QStringLiteral(" this Mac keeps for them. Try again in a moment.");
    return QStringLiteral("This request is too large: it would pass the ") + limit
           + QStringLiteral(" this Mac keeps for requests and answers under way.");
}

// Client-made.
inline constexpr QStringView unexpectedAnswer = u"Your Mac answered in a way this app doesn't understand.";
inline constexpr QStringView couldNotVerifyMac = u"Couldn't verify that this is your Mac. Try pairing again.";
inline constexpr QStringView interrupted = u"The connection to your Mac was interrupted.";

} // namespace kestrel::Wire::HandshakeText
