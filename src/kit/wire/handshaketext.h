#pragma once

#include <QStringView>

// What the two ends of the handshake say when it does not succeed, shared by the server's
// connections and the client's link so both speak the same words.
namespace kestrel::Wire::HandshakeText {

// Server, plain "failed" before the channel exists.
inline constexpr QStringView expectedAuthentication = u"Expected authentication.";
inline constexpr QStringView notPairedWithThisMac = u"This device isn't paired with this Mac.";
inline constexpr QStringView noPairedDevices =
    u"This Mac isn't paired with a device yet. Open Devices in the Mac menu bar app to pair.";

// Client-made.
inline constexpr QStringView unexpectedAnswer = u"Your Mac answered in a way this app doesn't understand.";
inline constexpr QStringView couldNotVerifyMac = u"Couldn't verify that this is your Mac. Try pairing again.";
inline constexpr QStringView interrupted = u"The connection to your Mac was interrupted.";

} // namespace kestrel::Wire::HandshakeText
