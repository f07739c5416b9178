#pragma once

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>

#include <optional>

// The handshake helpers: nonces, hexadecimal forms, and the tag by which a client
// proves that it holds a key the server trusts.
namespace kestrel::Wire::Security {

// Placed first in the text the tag covers. Every device that speaks the protocol uses
// exactly this value; changing it cuts every existing client off.
inline constexpr QLatin1StringView tagLabel{"kestrel-auth-v1:", 16};

// Trusted keys (the loopback key, a paired device's channel key) are 32 bytes.
inline constexpr qsizetype keySize = 32;

// 16 bytes from the secure random source as 32 lower-case hexadecimal characters.
QString makeNonce();

// One two-character lower-case hexadecimal text per byte.
QStringList hexPairs(const QByteArray &bytes);

// Two characters per byte, either case; nothing for an odd length or a pair that is not
// hexadecimal. The empty text gives empty bytes.
std::optional<QByteArray> hexDecode(QStringView text);

// HMAC-SHA256, as 64 lower-case hexadecimal characters, over
// tagLabel + serverNonce + "|" + clientNonce + "|" + name (UTF-8) under key.
// Empty when the key is not keySize bytes long: such a key is never trusted.
QString authTag(const QByteArray &key, QStringView serverNonce, QStringView clientNonce, QStringView name);

// Whether tag (either case) is the tag of these values under key; the comparison takes
// the same time wherever the first difference lies.
bool verifyAuthTag(QStringView tag, const QByteArray &key, QStringView serverNonce, QStringView clientNonce,
                   QStringView name);

// verifyAuthTag for one received tag against many keys: the tag is read and the text it
// covers is built once, not once per key tried.
class AuthCheck {
public:
    AuthCheck(QStringView tag, QStringView serverNonce, QStringView clientNonce, QStringView name);
    bool matches(const QByteArray &key) const;

private:
    std::optional<QByteArray> m_tag; // nothing when the tag is not 32 bytes in hexadecimal
    QByteArray m_message;
};

// Bytes from the secure random source; aborts when the source fails, since nothing
// this protocol makes is safe without it.
QByteArray randomBytes(qsizetype count);

// The same source for values sent in the clear (nonces), written to out. Small requests are
// served from a few kilobytes drawn at once: one draw costs about as much for 12 bytes as for
// 4 KiB, and a link draws several nonces. Never for keys, which are not kept ahead.
void nonceBytes(char *out, qsizetype count);

} // namespace kestrel::Wire::Security
