#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <initializer_list>
#include <optional>

struct evp_cipher_ctx_st; // OpenSSL's EVP_CIPHER_CTX

// The primitives of the protocol, through OpenSSL. Kept apart from the protocol's own
// composition (Security, SecureChannel) so each can be checked against its RFC vectors.
namespace kestrel::Wire::Crypto {

inline constexpr qsizetype aeadKeySize = 32;
inline constexpr qsizetype aeadNonceSize = 12;
inline constexpr qsizetype aeadTagSize = 16;

// HMAC-SHA256 (RFC 2104 / 4231); nothing when OpenSSL fails.
std::optional<QByteArray> hmacSha256(QByteArrayView key, QByteArrayView message);

inline constexpr qsizetype hmacSize = 32;

// HMAC-SHA256 of the parts joined, written as hmacSize bytes to out; false when OpenSSL
// fails. Joins nothing and returns nothing on the heap, so checking a datagram from
// anyone costs no buffer of ours.
bool hmacSha256(QByteArrayView key, std::initializer_list<QByteArrayView> parts, char *out);

// Whether tag is the HMAC-SHA256 of the parts joined; takes the same time wherever the
// first difference lies.
bool verifyHmacSha256(QByteArrayView key, std::initializer_list<QByteArrayView> parts, QByteArrayView tag);

// HKDF-SHA256 (RFC 5869), extract and expand; nothing when OpenSSL fails.
std::optional<QByteArray> hkdfSha256(QByteArrayView inputKey, QByteArrayView salt, QByteArrayView info,
                                     qsizetype length);

// One ChaCha20-Poly1305 operation (RFC 8439, IETF form) fed in pieces, so a line of tens
// of MiB is sealed or opened through a small buffer instead of whole copies.
class Aead {
public:
    enum class Direction { seal, open };

    Aead(Direction direction, QByteArrayView key, QByteArrayView nonce);
    ~Aead();
    Aead(const Aead &) = delete;
    Aead &operator=(const Aead &) = delete;

    // False once any step failed (also a key or nonce of the wrong size); later steps then do nothing.
    bool ok() const { return m_ctx != nullptr; }

    // Associated data; all of it before the first update.
    bool addAad(QByteArrayView aad);
    // Writes size bytes to out.
    bool update(const char *in, qsizetype size, char *out);
    // Sealing: writes aeadTagSize bytes to tag.
    bool finishSeal(char *tag);
    // Opening: true when the tag verifies; what update wrote is garbage otherwise.
    bool finishOpen(QByteArrayView tag);

private:
    bool fail();

    ::evp_cipher_ctx_st *m_ctx = nullptr;
    Direction m_direction;
};

// ChaCha20-Poly1305 in one go. Writes plaintext.size() bytes of
// ciphertext to ciphertext and aeadTagSize bytes to tag; false when the key or nonce has
// the wrong size or OpenSSL fails. The outputs are raw so large lines are sealed in place.
bool aeadSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView plaintext,
              char *ciphertext, char *tag);

// The reverse: writes ciphertext.size() bytes to plaintext; false when the tag does not
// verify (what was written is then garbage and must be dropped).
bool aeadOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView ciphertext,
              QByteArrayView tag, char *plaintext);

} // namespace kestrel::Wire::Crypto
