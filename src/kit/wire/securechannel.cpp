#include "kit/wire/securechannel.h"

#include "kit/wire/crypto.h"
#include "kit/wire/security.h"
#include "kit/core/result.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrel::Wire {

namespace {

constexpr QByteArrayView envelopeHead = "{\"s\":\"";
constexpr QByteArrayView envelopeTail = "\"}";

// Lines are sealed and opened through a buffer of this many box bytes (a multiple of 3,
// so every full buffer is whole base64 groups), never through a copy of the whole box.
constexpr qsizetype scratchBytes = 3 * 4096;
constexpr qsizetype scratchChars = scratchBytes / 3 * 4;

const unsigned char *ubytes(const char *data) { return reinterpret_cast<const unsigned char *>(data); }
unsigned char *ubytes(char *data) { return reinterpret_cast<unsigned char *>(data); }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::array<unsigned char, 256> base64Alphabet = [] {
    std::array<unsigned char, 256> table{};
    for (auto &entry : table)
        entry = 1;
    for (char c = 'A'; c <= 'Z'; ++c)
        table[uchar(c)] = 0;
    for (char c = 'a'; c <= 'z'; ++c)
        table[uchar(c)] = 0;
    for (char c = '0'; c <= '9'; ++c)
        table[uchar(c)] = 0;
    table[uchar('+')] = 0;
    table[uchar('/')] = 0;
    return table;
}();

// Whether every character is of the base64 alphabet, padding excluded. OpenSSL's decoder
// takes '=' anywhere as a zero and trims white space at a block's ends, so the text is checked
// here first; it runs on each block just before that block is decoded, while it is in cache.
bool isBase64Alphabet(const char *text, qsizetype n)
{
    qsizetype i = 0;
    unsigned char bad = 0;
#if defined(__SSE2__)
    // Signed compares: bytes from 0x80 up are negative and fall outside every range. Setting
    // bit 0x20 folds capitals onto small letters; setting bit 4 folds '+' onto '/', and
    // nothing else.
    const __m128i beforeA = _mm_set1_epi8('a' - 1), afterZ = _mm_set1_epi8('z' + 1);
    const __m128i before0 = _mm_set1_epi8('0' - 1), after9 = _mm_set1_epi8('9' + 1);
    const __m128i slash = _mm_set1_epi8('/');
    __m128i allGood = _mm_set1_epi8(char(0xff));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, beforeA), _mm_cmplt_epi8(folded, afterZ));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, before0), _mm_cmplt_epi8(v, after9));
        const __m128i sign = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(4)), slash);
        allGood = _mm_and_si128(allGood, _mm_or_si128(letter, _mm_or_si128(digit, sign)));
    }
    bad = _mm_movemask_epi8(allGood) != 0xffff;
#endif
    for (; i < n; ++i)
        bad |= base64Alphabet[uchar(text[i])];
    return !bad;
}

// The base64 text of an envelope written as seal writes it: {"s":"<padded base64>"},
// optionally followed by white space (a CR before the line feed). Anything else (other
// spacing, escapes, extra keys, unpadded text) goes the slow way through the JSON reader.
// The characters themselves are checked as the text is decoded.
std::optional<QByteArrayView> compactBase64(QByteArrayView line)
{
    while (!line.isEmpty() && isJsonSpace(line.back()))
        line.chop(1);
    if (line.size() < envelopeHead.size() + envelopeTail.size() || !line.startsWith(envelopeHead) ||
        !line.endsWith(envelopeTail))
        return std::nullopt;
    const QByteArrayView text =
        line.sliced(envelopeHead.size(), line.size() - envelopeHead.size() - envelopeTail.size());
    if (text.size() % 4 != 0)
        return std::nullopt;
    return text;
}

enum class OpenFailure { notCompact, refused };

// Opens a box given as padded base64, decoding and decrypting a scratch buffer at a time.
// Text with a character outside the alphabet is not compact: the JSON reader judges it.
Result<QByteArray, OpenFailure> openBase64(const QByteArray &key, QByteArrayView text)
{
    const qsizetype padding = text.endsWith("==") ? 2 : text.endsWith('=') ? 1 : 0;
    const qsizetype unpadded = text.size() - padding;
    const qsizetype boxSize = text.size() / 4 * 3 - padding;
    if (boxSize < SecureChannel::minimumBoxSize)
        return isBase64Alphabet(text.data(), unpadded) ? OpenFailure::refused : OpenFailure::notCompact;
    const qsizetype plainSize = boxSize - SecureChannel::minimumBoxSize;
    const qsizetype tagAt = SecureChannel::nonceSize + plainSize;

    std::array<unsigned char, scratchBytes> scratch;
    // The nonce is the first 16 characters, never padded: a box holds at least 28 bytes.
    if (!isBase64Alphabet(text.data(), 16))
        return OpenFailure::notCompact;
    if (EVP_DecodeBlock(scratch.data(), ubytes(text.data()), 16) != SecureChannel::nonceSize)
        return OpenFailure::refused;
    Crypto::Aead aead(Crypto::Aead::Direction::open, key,
                      QByteArrayView(reinterpret_cast<const char *>(scratch.data()), SecureChannel::nonceSize));
    QByteArray plaintext(plainSize, Qt::Uninitialized);
    char tag[SecureChannel::tagSize];

    qsizetype boxAt = SecureChannel::nonceSize; // box offset of the next decoded byte
    for (qsizetype at = 16; at < text.size(); at += scratchChars) {
        const qsizetype chars = std::min(scratchChars, text.size() - at);
        if (!isBase64Alphabet(text.data() + at, std::min(chars, unpadded - at)))
            return OpenFailure::notCompact;
        const int decoded = EVP_DecodeBlock(scratch.data(), ubytes(text.data() + at), int(chars));
        if (decoded < 0)
            return OpenFailure::refused;
        // The last group's padding decodes to zero bytes that are not part of the box.
        const qsizetype usable = std::min<qsizetype>(decoded, boxSize - boxAt);
        const auto *data = reinterpret_cast<const char *>(scratch.data());
        const qsizetype cipherPart = std::clamp<qsizetype>(tagAt - boxAt, 0, usable);
        if (cipherPart > 0 && !aead.update(data, cipherPart, plaintext.data() + (boxAt - SecureChannel::nonceSize)))
            return OpenFailure::refused;
        if (usable > cipherPart)
            std::memcpy(tag + (boxAt + cipherPart - tagAt), data + cipherPart, size_t(usable - cipherPart));
        boxAt += usable;
    }
    if (boxAt != boxSize || !aead.finishOpen(QByteArrayView(tag, SecureChannel::tagSize)))
        return OpenFailure::refused;
    return plaintext;
}

std::optional<QByteArray> openBox(const QByteArray &key, const QByteArray &box)
{
    if (box.size() < SecureChannel::minimumBoxSize)
        return std::nullopt;
    const QByteArrayView all(box);
    const qsizetype plainSize = box.size() - SecureChannel::minimumBoxSize;
    QByteArray plaintext(plainSize, Qt::Uninitialized);
    if (!Crypto::aeadOpen(key, all.first(SecureChannel::nonceSize), {},
                          all.sliced(SecureChannel::nonceSize, plainSize),
                          all.sliced(SecureChannel::nonceSize + plainSize), plaintext.data()))
        return std::nullopt;
    return plaintext;
}

} // namespace

std::optional<SecureChannel> SecureChannel::derive(const QByteArray &key, QStringView serverNonce,
                                                   QStringView clientNonce)
{
    if (key.size() != Security::keySize)
        return std::nullopt;
    const QByteArray salt = QString(serverNonce + u'|' + clientNonce).toUtf8();
    auto sessionKey = Crypto::hkdfSha256(key, salt, QByteArrayView(sessionLabel.data(), sessionLabel.size()),
                                         Crypto::aeadKeySize);
    if (!sessionKey)
        return std::nullopt;
    return SecureChannel(std::move(*sessionKey));
}

std::optional<QByteArray> SecureChannel::seal(QByteArrayView plaintext) const
{
    const qsizetype boxSize = nonceSize + plaintext.size() + tagSize;
    const qsizetype base64Size = (boxSize + 2) / 3 * 4;

    // Box bytes not yet encoded sit at the front of the scratch buffer: the nonce first,
    // then each round's ciphertext, and at the end the tag. Room for a tag past the end.
    std::array<unsigned char, scratchBytes + tagSize> scratch;
    if (RAND_bytes(scratch.data(), int(nonceSize)) != 1)
        return std::nullopt;
    Crypto::Aead aead(Crypto::Aead::Direction::seal, m_key,
                      QByteArrayView(reinterpret_cast<const char *>(scratch.data()), nonceSize));
    if (!aead.ok())
        return std::nullopt;

    // The envelope is written by hand: base64 needs no JSON escaping.
    QByteArray line(envelopeHead.size() + base64Size + envelopeTail.size() + 1, Qt::Uninitialized);
    char *out = line.data();
    std::memcpy(out, envelopeHead.data(), size_t(envelopeHead.size()));
    out += envelopeHead.size();

    qsizetype pending = nonceSize;
    for (qsizetype at = 0; at < plaintext.size();) {
        const qsizetype take = std::min(plaintext.size() - at, scratchBytes - pending);
        if (!aead.update(plaintext.data() + at, take, reinterpret_cast<char *>(scratch.data()) + pending))
            return std::nullopt;
        at += take;
        pending += take;
        const qsizetype whole = pending / 3 * 3;
        // EVP_EncodeBlock adds a NUL after its output; the next write covers it.
        out += EVP_EncodeBlock(ubytes(out), scratch.data(), int(whole));
        std::memmove(scratch.data(), scratch.data() + whole, size_t(pending - whole));
        pending -= whole;
    }
    if (!aead.finishSeal(reinterpret_cast<char *>(scratch.data()) + pending))
        return std::nullopt;
    pending += tagSize;
    out += EVP_EncodeBlock(ubytes(out), scratch.data(), int(pending));
    if (out != line.data() + envelopeHead.size() + base64Size)
        return std::nullopt;
    std::memcpy(out, envelopeTail.data(), size_t(envelopeTail.size()));
    out[envelopeTail.size()] = '\n';
    return line;
}

std::optional<QByteArray> SecureChannel::open(QByteArrayView line) const
{
    if (const auto text = compactBase64(line)) {
        auto opened = openBase64(m_key, *text);
        if (opened)
            return std::move(*opened);
        if (opened.error() == OpenFailure::refused)
            return std::nullopt;
    }
    auto envelope = json::decode<Envelope>(line.toByteArray());
    if (!envelope)
        return std::nullopt;
    return openBox(m_key, envelope->s);
}

} // namespace kestrel::Wire
