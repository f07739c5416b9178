#include "kit/wire/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace kestrel::Wire::Crypto {

namespace {

const unsigned char *bytes(const char *data) { return reinterpret_cast<const unsigned char *>(data); }
unsigned char *bytes(char *data) { return reinterpret_cast<unsigned char *>(data); }

const EVP_CIPHER *chachaPoly()
{
    // Fetched once: an implicit fetch per line costs more than sealing a small one.
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

struct MacContextFree {
    void operator()(EVP_MAC_CTX *ctx) const { EVP_MAC_CTX_free(ctx); }
};

struct KdfContextFree {
    void operator()(EVP_KDF_CTX *ctx) const { EVP_KDF_CTX_free(ctx); }
};

constexpr qsizetype maxAeadInput = std::numeric_limits<int>::max();

} // namespace

namespace {

// HMAC contexts already keyed, for the keys this thread used lately, most recent first. Keying
// hashes two blocks and fetches the digest; a datagram of stream data is only some twenty
// blocks, so a context per call cost more than the hashing. An authentication tries every
// paired key in turn, so there is room for more keys than a machine pairs: with fewer places
// than keys, each turn would push out the key the next one needs.
class KeyedMacs {
public:
    static constexpr size_t capacity = 64;

    ~KeyedMacs()
    {
        for (Entry &entry : m_entries)
            EVP_MAC_CTX_free(entry.ctx);
    }

    // A context keyed with key and ready for its first update; null when OpenSSL fails.
    EVP_MAC_CTX *ready(QByteArrayView key)
    {
        const auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry &entry) {
            return entry.key.size() == key.size() && std::memcmp(entry.key.constData(), key.data(), size_t(key.size())) == 0;
        });
        if (found != m_entries.end()) {
            std::rotate(m_entries.begin(), found, found + 1);
            // No key: the context starts again from the key it holds.
            return EVP_MAC_init(m_entries.front().ctx, nullptr, 0, nullptr) == 1 ? m_entries.front().ctx : nullptr;
        }
        // Fetched once: datagrams are checked one by one against every peer's key.
        static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac)
            return nullptr;
        std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(EVP_MAC_CTX_new(mac));
        if (!ctx)
            return nullptr;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // OpenSSL refuses a null key pointer even for an empty key.
        static const unsigned char none = 0;
        const unsigned char *keyBytes = key.isEmpty() ? &none : bytes(key.data());
        if (EVP_MAC_init(ctx.get(), keyBytes, size_t(key.size()), params) != 1)
            return nullptr;
        if (m_entries.size() == capacity) {
            EVP_MAC_CTX_free(m_entries.back().ctx);
            m_entries.pop_back();
        }
        m_entries.insert(m_entries.begin(), Entry{key.toByteArray(), ctx.release()});
        return m_entries.front().ctx;
    }

private:
    struct Entry {
        QByteArray key;
        EVP_MAC_CTX *ctx;
    };
    std::vector<Entry> m_entries;
};

} // namespace

bool hmacSha256(QByteArrayView key, std::initializer_list<QByteArrayView> parts, char *out)
{
    thread_local KeyedMacs macs;
    EVP_MAC_CTX *ctx = macs.ready(key);
    if (!ctx)
        return false;
    for (QByteArrayView part : parts) {
        if (!part.isEmpty() && EVP_MAC_update(ctx, bytes(part.data()), size_t(part.size())) != 1)
            return false;
    }
    size_t written = 0;
    return EVP_MAC_final(ctx, bytes(out), &written, size_t(hmacSize)) == 1 && written == size_t(hmacSize);
}

std::optional<QByteArray> hmacSha256(QByteArrayView key, QByteArrayView message)
{
    QByteArray out(hmacSize, Qt::Uninitialized);
    if (!hmacSha256(key, {message}, out.data()))
        return std::nullopt;
    return out;
}

bool verifyHmacSha256(QByteArrayView key, std::initializer_list<QByteArrayView> parts, QByteArrayView tag)
{
    char expected[hmacSize];
    return tag.size() == hmacSize && hmacSha256(key, parts, expected) &&
           CRYPTO_memcmp(expected, tag.data(), size_t(hmacSize)) == 0;
}

std::optional<QByteArray> hkdfSha256(QByteArrayView inputKey, QByteArrayView salt, QByteArrayView info,
                                     qsizetype length)
{
    if (length <= 0 || length > 255 * 32)
        return std::nullopt;
    // Fetched once: every authenticated link derives its session key.
    static EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, KdfContextFree> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx)
        return std::nullopt;

    // OSSL_PARAM wants mutable pointers; OpenSSL copies the values and never writes them.
    char digest[] = "SHA256";
    auto octets = [](const char *name, QByteArrayView view) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<char *>(view.data()), size_t(view.size()));
    };
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, inputKey);
    // An absent salt is HKDF's default (zeros); OpenSSL takes a missing parameter for that.
    if (!salt.isEmpty())
        params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.isEmpty())
        params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();

    QByteArray out(length, Qt::Uninitialized);
    if (EVP_KDF_derive(ctx.get(), bytes(out.data()), size_t(out.size()), params) != 1)
        return std::nullopt;
    return out;
}

Aead::Aead(Direction direction, QByteArrayView key, QByteArrayView nonce) : m_direction(direction)
{
    if (!chachaPoly() || key.size() != aeadKeySize || nonce.size() != aeadNonceSize)
        return;
    m_ctx = EVP_CIPHER_CTX_new();
    if (!m_ctx)
        return;
    const int ok = direction == Direction::seal
                       ? EVP_EncryptInit_ex2(m_ctx, chachaPoly(), bytes(key.data()), bytes(nonce.data()), nullptr)
                       : EVP_DecryptInit_ex2(m_ctx, chachaPoly(), bytes(key.data()), bytes(nonce.data()), nullptr);
    if (ok != 1)
        fail();
}

Aead::~Aead()
{
    EVP_CIPHER_CTX_free(m_ctx);
}

bool Aead::fail()
{
    EVP_CIPHER_CTX_free(m_ctx);
    m_ctx = nullptr;
    return false;
}

bool Aead::addAad(QByteArrayView aad)
{
    if (!m_ctx)
        return false;
    if (aad.isEmpty())
        return true;
    if (aad.size() > maxAeadInput)
        return fail();
    int written = 0;
    const int ok = m_direction == Direction::seal
                       ? EVP_EncryptUpdate(m_ctx, nullptr, &written, bytes(aad.data()), int(aad.size()))
                       : EVP_DecryptUpdate(m_ctx, nullptr, &written, bytes(aad.data()), int(aad.size()));
    return ok == 1 || fail();
}

bool Aead::update(const char *in, qsizetype size, char *out)
{
    if (!m_ctx)
        return false;
    while (size > 0) {
        const int piece = int(std::min(size, maxAeadInput));
        int written = 0;
        const int ok = m_direction == Direction::seal
                           ? EVP_EncryptUpdate(m_ctx, bytes(out), &written, bytes(in), piece)
                           : EVP_DecryptUpdate(m_ctx, bytes(out), &written, bytes(in), piece);
        // A stream cipher gives back exactly what it was given.
        if (ok != 1 || written != piece)
            return fail();
        in += piece;
        out += piece;
        size -= piece;
    }
    return true;
}

bool Aead::finishSeal(char *tag)
{
    if (!m_ctx || m_direction != Direction::seal)
        return false;
    unsigned char none[1];
    int written = 0;
    if (EVP_EncryptFinal_ex(m_ctx, none, &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_GET_TAG, int(aeadTagSize), tag) != 1)
        return fail();
    return true;
}

bool Aead::finishOpen(QByteArrayView tag)
{
    if (!m_ctx || m_direction != Direction::open || tag.size() != aeadTagSize)
        return false;
    unsigned char expected[aeadTagSize];
    std::memcpy(expected, tag.data(), aeadTagSize);
    unsigned char none[1];
    int written = 0;
    if (EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_SET_TAG, int(aeadTagSize), expected) != 1 ||
        EVP_DecryptFinal_ex(m_ctx, none, &written) != 1 || written != 0)
        return fail();
    return true;
}

bool aeadSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView plaintext,
              char *ciphertext, char *tag)
{
    Aead aead(Aead::Direction::seal, key, nonce);
    return aead.addAad(aad) && aead.update(plaintext.data(), plaintext.size(), ciphertext) && aead.finishSeal(tag);
}

bool aeadOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView ciphertext,
              QByteArrayView tag, char *plaintext)
{
    Aead aead(Aead::Direction::open, key, nonce);
    return aead.addAad(aad) && aead.update(ciphertext.data(), ciphertext.size(), plaintext) &&
           aead.finishOpen(tag);
}

} // namespace kestrel::Wire::Crypto
