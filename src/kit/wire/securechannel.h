#pragma once

#include "kit/core/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>
#include <QStringView>

#include <memory>
#include <optional>

namespace kestrel::Wire {

class SealerState;

// The sealed channel of one authenticated connection: every line after the handshake is
// ChaCha20-Poly1305 under a session key derived from the trusted key and both nonces,
// so a line sealed on one connection never opens on another.
class SecureChannel {
public:
    // The HKDF info of the session key; fixed for every device that speaks the protocol.
    static constexpr QLatin1StringView sessionLabel{"kestrel-session-v1", 18};

    static constexpr qsizetype nonceSize = 12;
    static constexpr qsizetype tagSize = 16;
    // The smallest box: nonce and tag around an empty plaintext.
    static constexpr qsizetype minimumBoxSize = nonceSize + tagSize;

    // The JSON form of a sealed line: {"s": base64 of nonce | ciphertext | tag}.
    struct Envelope {
        QByteArray s;
        static constexpr auto fields() { return std::tuple{json::field("s", &Envelope::s)}; }
    };

    // HKDF-SHA256 over key, salt serverNonce + "|" + clientNonce, info sessionLabel.
    // Nothing when the key is not 32 bytes or the derivation fails.
    static std::optional<SecureChannel> derive(const QByteArray &key, QStringView serverNonce,
                                               QStringView clientNonce);

    // One complete sealed line, line feed included; nothing when sealing fails.
    std::optional<QByteArray> seal(QByteArrayView plaintext) const;

    // Seals a plaintext given a piece at a time into one line appended to `line`, the same line
    // seal() makes of the whole: a large payload need never be whole in memory.
    class Sealer {
    public:
        Sealer(const SecureChannel &channel, QByteArray &line);
        ~Sealer();
        Sealer(const Sealer &) = delete;
        Sealer &operator=(const Sealer &) = delete;

        bool update(QByteArrayView plaintext);
        // The tag, the envelope's end and the line feed; false when any step failed.
        bool finish();

    private:
        void encodePending(bool all);

        QByteArray &m_line;
        std::unique_ptr<SealerState> m_state;
        bool m_ok = true;
    };

    // The most a line sealing `plaintextBytes` takes.
    static constexpr qsizetype lineSize(qsizetype plaintextBytes)
    {
        return 9 + (nonceSize + plaintextBytes + tagSize + 2) / 3 * 4; // with the envelope and line feed
    }

    // The plaintext of a line (without its line feed); nothing for anything that is not
    // an envelope holding a box sealed under this channel. Empty plaintext is valid.
    std::optional<QByteArray> open(QByteArrayView line) const;

    const QByteArray &key() const { return m_key; }

private:
    explicit SecureChannel(QByteArray key) : m_key(std::move(key)) {}

    QByteArray m_key;
};

} // namespace kestrel::Wire
