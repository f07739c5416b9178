/*
 * Makes the random values and the authentication tags of the handshake. A tag is an HMAC over one
 * text joined from a label, both nonces and a name, carried as hex; making and checking share the
 * same two helpers, so both sides hash identical bytes. Small random requests are served from a
 * pool kept per thread, which is refilled when it runs short or after a fork. If the random source
 * fails, the process ends rather than go on with weak bytes.
 */
#include "kit/wire/security.h"

#include "kit/wire/crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <QtGlobal>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>

namespace kestrel::Wire::Security {

namespace {

constexpr qsizetype nonceSize = 16;
constexpr qsizetype macSize = 32;

QByteArray tagMessage(QStringView serverNonce, QStringView clientNonce, QStringView name)
{
    // The order and the separators are part of what is authenticated: a change here makes tags
    // from unchanged peers fail.
    return QString(tagLabel + serverNonce + u'|' + clientNonce + u'|' + name).toUtf8();
}

std::optional<QByteArray> hmac(const QByteArray &key, const QByteArray &message)
{
    // A key of another size is a broken store, not a key: never let it authenticate.
    if (key.size() != keySize)
        return std::nullopt;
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

namespace {

std::atomic<unsigned> forks{0};

// Random bytes drawn ahead for one thread. A child made by fork starts with a copy of its
// parent's, so it draws afresh rather than hand out what its parent will.
struct NoncePool {
    std::array<unsigned char, 4096> bytes;
    // Starts as fully used, so a thread's first draw fills the pool before anything is copied out.
    qsizetype used = qsizetype(sizeof bytes);
    unsigned drawnAfterForks = 0;
};

} // namespace

void nonceBytes(char *out, qsizetype count)
{
    // Registered once per process, with a handler that runs in the child only. If registration
    // fails, the pool is bypassed for good, since a fork could then go unnoticed.
    static const bool watchingForks = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
    thread_local NoncePool pool;
    // Requests above 256 bytes (4096 / 16) go straight to the source, so one large draw can't use
    // up the pool.
    if (count > qsizetype(pool.bytes.size()) / 16 || !watchingForks) {
        if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out), int(count)) != 1)
            qFatal("the secure random source failed");
        return;
    }
    const unsigned forksNow = forks.load();
    // What is left is dropped when it can't cover the request: 341 nonces of 12 bytes use 4092,
    // and the next one refills rather than take the last 4.
    if (pool.used + count > qsizetype(pool.bytes.size()) || pool.drawnAfterForks != forksNow) {
        if (RAND_bytes(pool.bytes.data(), int(pool.bytes.size())) != 1)
            qFatal("the secure random source failed");
        pool.used = 0;
        pool.drawnAfterForks = forksNow;
    }
    std::memcpy(out, pool.bytes.data() + pool.used, size_t(count));
    pool.used += count;
}

QString makeNonce()
{
    char bytes[nonceSize];
    nonceBytes(bytes, nonceSize);
    // fromRawData doesn't copy, but toHex builds its own bytes before the local array goes; 16
    // bytes become 32 characters.
    return QString::fromLatin1(QByteArray::fromRawData(bytes, nonceSize).toHex());
}

QStringList hexPairs(const QByteArray &bytes)
{
    QStringList pairs;
    pairs.reserve(bytes.size());
    static constexpr char16_t digits[] = u"0123456789abcdef";
    for (const char byte : bytes) {
        // Unsigned first: a negative char shifted right would index outside the digits.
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
        // For "a7", 10 << 4 | 7 gives 167.
        bytes[i] = char(high << 4 | low);
    }
    return bytes;
}

QString authTag(const QByteArray &key, QStringView serverNonce, QStringView clientNonce, QStringView name)
{
    const auto mac = hmac(key, tagMessage(serverNonce, clientNonce, name));
    // An empty string means that no tag could be made, as with a key of the wrong size.
    return mac ? QString::fromLatin1(mac->toHex()) : QString();
}

// The tag is decoded and the message built once, so several keys can be tried at the cost of one
// HMAC each.
AuthCheck::AuthCheck(QStringView tag, QStringView serverNonce, QStringView clientNonce, QStringView name)
    : m_tag(hexDecode(tag)), m_message(tagMessage(serverNonce, clientNonce, name))
{
    // The comparison in matches() reads exactly 32 bytes from the tag, so another length must be
    // dropped here.
    if (m_tag && m_tag->size() != macSize)
        m_tag.reset();
}

bool AuthCheck::matches(const QByteArray &key) const
{
    if (!m_tag)
        return false;
    const auto expected = hmac(key, m_message);
    if (!expected)
        return false;
    // Takes the same time wherever the bytes differ, so timing doesn't tell how much of a guessed
    // tag was right.
    return CRYPTO_memcmp(m_tag->constData(), expected->constData(), size_t(macSize)) == 0;
}

bool verifyAuthTag(QStringView tag, const QByteArray &key, QStringView serverNonce, QStringView clientNonce,
                   QStringView name)
{
    return AuthCheck(tag, serverNonce, clientNonce, name).matches(key);
}

} // namespace kestrel::Wire::Security
