#include "kit/wire/securechannel.h"

#include "kit/wire/crypto.h"
#include "kit/wire/security.h"
#include "kit/core/base64.h"
#include "kit/core/result.h"

#include <array>
#include <cstring>

namespace kestrel::Wire {

namespace {

constexpr QByteArrayView envelopeHead = "{\"s\":\"";
constexpr QByteArrayView envelopeTail = "\"}";

// Lines are sealed and opened through a buffer of this many box bytes (a multiple of 3,
// so every full buffer is whole base64 groups), never through a copy of the whole box.
constexpr qsizetype scratchBytes = 3 * 4096;
constexpr qsizetype scratchChars = scratchBytes / 3 * 4;

// How much plaintext to seal into the scratch buffer's free room: whole runs of 1 KiB (sixteen
// ChaCha20 blocks, 64 Poly1305 blocks) where the rest of the plaintext is longer. OpenSSL's widest
// code takes only such runs; a piece that leaves a partial block makes every later piece start
// with one, and the whole line then goes through its narrower, slower code.
qsizetype sealTake(qsizetype room, qsizetype left)
{
    constexpr qsizetype run = 1024;
    if (left <= room)
        return left;
    return room >= run ? room / run * run : room;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes a piece of the text that ends before the text does, where '=' has no place.
bool decodeInner(QByteArrayView piece, char *out)
{
    return !piece.endsWith('=') && Base64::decode(piece, out);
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
    // Unescaping could only shorten the text, so a box too short here is too short for the
    // JSON reader as well.
    const qsizetype boxSize = Base64::decodedSize(text);
    if (boxSize < SecureChannel::minimumBoxSize)
        return OpenFailure::refused;
    const qsizetype plainSize = boxSize - SecureChannel::minimumBoxSize;
    const qsizetype tagAt = SecureChannel::nonceSize + plainSize;

    std::array<char, scratchBytes> scratch;
    char *data = scratch.data();
    // The nonce is the first 16 characters, never padded: a box holds at least 28 bytes.
    if (!decodeInner(text.first(16), data))
        return OpenFailure::notCompact;
    Crypto::Aead aead(Crypto::Aead::Direction::open, key, QByteArrayView(data, SecureChannel::nonceSize));
    QByteArray plaintext(plainSize, Qt::Uninitialized);
    char tag[SecureChannel::tagSize];

    qsizetype boxAt = SecureChannel::nonceSize; // box offset of the next decoded byte
    for (qsizetype at = 16; at < text.size(); at += scratchChars) {
        const QByteArrayView piece = text.sliced(at, std::min(scratchChars, text.size() - at));
        const bool last = at + piece.size() == text.size();
        if (!(last ? Base64::decode(piece, data) : decodeInner(piece, data)))
            return OpenFailure::notCompact;
        const qsizetype usable = last ? boxSize - boxAt : piece.size() / 4 * 3;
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
    const qsizetype base64Size = Base64::encodedSize(boxSize);

    // Box bytes not yet encoded sit at the front of the scratch buffer: the nonce first,
    // then each round's ciphertext, and at the end the tag. Room for a tag past the end.
    std::array<char, scratchBytes + tagSize> scratch;
    char *box = scratch.data();
    Security::nonceBytes(box, nonceSize);
    Crypto::Aead aead(Crypto::Aead::Direction::seal, m_key, QByteArrayView(box, nonceSize));
    if (!aead.ok())
        return std::nullopt;

    // The envelope is written by hand: base64 needs no JSON escaping.
    QByteArray line(envelopeHead.size() + base64Size + envelopeTail.size() + 1, Qt::Uninitialized);
    char *out = line.data();
    std::memcpy(out, envelopeHead.data(), size_t(envelopeHead.size()));
    out += envelopeHead.size();

    qsizetype pending = nonceSize;
    for (qsizetype at = 0; at < plaintext.size();) {
        const qsizetype take = sealTake(scratchBytes - pending, plaintext.size() - at);
        if (!aead.update(plaintext.data() + at, take, box + pending))
            return std::nullopt;
        at += take;
        pending += take;
        const qsizetype whole = pending / 3 * 3;
        Base64::encode(QByteArrayView(box, whole), out);
        out += Base64::encodedSize(whole);
        std::memmove(box, box + whole, size_t(pending - whole));
        pending -= whole;
    }
    if (!aead.finishSeal(box + pending))
        return std::nullopt;
    pending += tagSize;
    Base64::encode(QByteArrayView(box, pending), out);
    out += Base64::encodedSize(pending);
    if (out != line.data() + envelopeHead.size() + base64Size)
        return std::nullopt;
    std::memcpy(out, envelopeTail.data(), size_t(envelopeTail.size()));
    out[envelopeTail.size()] = '\n';
    return line;
}

// What a sealer holds between pieces: the cipher and the box bytes not yet encoded.
class SealerState {
public:
    SealerState(const QByteArray &key, const char *nonce)
        : aead(Crypto::Aead::Direction::seal, key, QByteArrayView(nonce, SecureChannel::nonceSize))
    {
    }
    Crypto::Aead aead;
    std::array<char, scratchBytes + SecureChannel::tagSize> box;
    qsizetype pending = 0;
};

SecureChannel::Sealer::Sealer(const SecureChannel &channel, QByteArray &line) : m_line(line)
{
    char nonce[nonceSize];
    Security::nonceBytes(nonce, nonceSize);
    m_state = std::make_unique<SealerState>(channel.m_key, nonce);
    m_ok = m_state->aead.ok();
    std::memcpy(m_state->box.data(), nonce, size_t(nonceSize));
    m_state->pending = nonceSize;
    m_line.append(envelopeHead);
}

SecureChannel::Sealer::~Sealer() = default;

void SecureChannel::Sealer::encodePending(bool all)
{
    SealerState &s = *m_state;
    const qsizetype whole = all ? s.pending : s.pending / 3 * 3;
    const qsizetype at = m_line.size();
    m_line.resize(at + Base64::encodedSize(whole));
    Base64::encode(QByteArrayView(s.box.data(), whole), m_line.data() + at);
    std::memmove(s.box.data(), s.box.data() + whole, size_t(s.pending - whole));
    s.pending -= whole;
}

bool SecureChannel::Sealer::update(QByteArrayView plaintext)
{
    SealerState &s = *m_state;
    for (qsizetype at = 0; m_ok && at < plaintext.size();) {
        const qsizetype take = sealTake(scratchBytes - s.pending, plaintext.size() - at);
        m_ok = s.aead.update(plaintext.data() + at, take, s.box.data() + s.pending);
        at += take;
        s.pending += take;
        encodePending(false);
    }
    return m_ok;
}

bool SecureChannel::Sealer::finish()
{
    SealerState &s = *m_state;
    m_ok = m_ok && s.aead.finishSeal(s.box.data() + s.pending);
    if (!m_ok)
        return false;
    s.pending += tagSize;
    encodePending(true);
    m_line.append(envelopeTail);
    m_line.append('\n');
    return true;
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
