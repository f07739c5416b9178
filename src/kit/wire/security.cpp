#include "kit/wire/security.h"

#include "kit/wire/crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <QtGlobal>

namespace kestrel::Wire::Security {

namespace {

constexpr qsizetype nonceSize = 16;
constexpr qsizetype macSize = 32;

std::optional<QByteArray> hmac(const QByteArray &key, QStringView serverNonce, QStringView clientNonce,
                               QStringView name)
{
    // A key of another size is a broken store, not a key: never let it authenticate.
    if (key.size() != keySize)
        return std::nullopt;
    const QByteArray message = QString(tagLabel + serverNonce + u'|' + clientNonce + u'|' + name).toUtf8();
    return Crypto::hmacSha256(key, message);
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

QByteArray randomBytes(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), int(count)) != 1)
        qFatal("the secure random source failed");
    return bytes;
}

QString makeNonce()
{
    return QString::fromLatin1(randomBytes(nonceSize).toHex());
}

QStringList hexPairs(const QByteArray &bytes)
{
    QStringList pairs;
    pairs.reserve(bytes.size());
    static constexpr char16_t digits[] = u"0123456789abcdef";
    for (const char byte : bytes) {
        const auto value = uchar(byte);
        const QChar pair[2] = {QChar(digits[value >> 4]), QChar(digits[value & 0xf])};
        pairs.append(QString(pair, 2));
    }
    return pairs;
}

std::optional<QByteArray> hexDecode(QStringView text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    QByteArray bytes(text.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = char(high << 4 | low);
    }
    return bytes;
}

QString authTag(const QByteArray &key, QStringView serverNonce, QStringView clientNonce, QStringView name)
{
    const auto mac = hmac(key, serverNonce, clientNonce, name);
    return mac ? QString::fromLatin1(mac->toHex()) : QString();
}

bool verifyAuthTag(QStringView tag, const QByteArray &key, QStringView serverNonce, QStringView clientNonce,
                   QStringView name)
{
    const auto received = hexDecode(tag);
    if (!received || received->size() != macSize)
        return false;
    const auto expected = hmac(key, serverNonce, clientNonce, name);
    if (!expected)
        return false;
    return CRYPTO_memcmp(received->constData(), expected->constData(), size_t(macSize)) == 0;
}

} // namespace kestrel::Wire::Security
