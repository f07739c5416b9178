#include "kit/core/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace kestrel::Base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two characters for each 12 bits: half the lookups of one character per 6 bits.
struct Pairs {
    char at[4096][2];
    constexpr Pairs() : at{}
    {
        for (int i = 0; i < 4096; ++i) {
            at[i][0] = alphabet[i >> 6];
            at[i][1] = alphabet[i & 63];
        }
    }
};
constexpr Pairs pairs;

// A character's six bits already shifted to where its place in a group puts them, so a group
// is four lookups ORed together; off the alphabet (padding included) it sets the top bit,
// which the ORed groups carry to a single check at the end.
constexpr quint32 offAlphabet = 0x80000000u;

struct Sextets {
    std::array<std::array<quint32, 256>, 4> at;
    constexpr Sextets() : at{}
    {
        for (auto &place : at)
            place.fill(offAlphabet);
        for (quint32 v = 0; v < 64; ++v) {
            const auto c = static_cast<unsigned char>(alphabet[v]);
            at[0][c] = v << 18;
            at[1][c] = v << 12;
            at[2][c] = v << 6;
            at[3][c] = v;
        }
    }
};
constexpr Sextets sextets;

void encodePair(quint32 bits12, char *out) { std::memcpy(out, pairs.at[bits12], 2); }

// Qt's byte swaps are written out shift by shift and are not always compiled to one instruction.
quint64 loadBigEndian64(const unsigned char *in)
{
    quint64 x;
    std::memcpy(&x, in, sizeof x);
    if constexpr (std::endian::native == std::endian::little)
        x = __builtin_bswap64(x);
    return x;
}

void storeBigEndian32(quint32 v, char *out)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    std::memcpy(out, &v, sizeof v);
}

} // namespace

void encode(QByteArrayView bytes, char *out)
{
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    // Six bytes per round through one eight-byte load (two bytes read ahead, never past the end).
    for (; i + 8 <= n; i += 6, out += 8) {
        const quint64 x = loadBigEndian64(in + i);
        const auto first = quint32(x >> 40);
        const auto second = quint32(x >> 16) & 0xffffff;
        encodePair(first >> 12, out);
        encodePair(first & 0xfff, out + 2);
        encodePair(second >> 12, out + 4);
        encodePair(second & 0xfff, out + 6);
    }
    for (; i + 3 <= n; i += 3, out += 4) {
        const quint32 v = quint32(in[i]) << 16 | quint32(in[i + 1]) << 8 | in[i + 2];
        encodePair(v >> 12, out);
        encodePair(v & 0xfff, out + 2);
    }
    if (i < n) {
        const bool two = i + 1 < n;
        const quint32 v = quint32(in[i]) << 16 | (two ? quint32(in[i + 1]) << 8 : 0u);
        encodePair(v >> 12, out);
        out[2] = two ? alphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

qsizetype decodedSize(QByteArrayView text)
{
    const qsizetype n = text.size();
    if (n % 4 != 0)
        return -1;
    if (n == 0)
        return 0;
    const qsizetype padding = text[n - 1] != '=' ? 0 : text[n - 2] == '=' ? 2 : 1;
    return n / 4 * 3 - padding;
}

bool decode(QByteArrayView text, char *out)
{
    const qsizetype n = text.size();
    const qsizetype size = decodedSize(text);
    if (size <= 0)
        return size == 0;
    const qsizetype padding = n / 4 * 3 - size;
    const qsizetype groups = n / 4 - (padding ? 1 : 0);
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const auto &s = sextets.at;
    quint32 seen = 0;
    qsizetype g = 0;
    // Every whole group but the last is stored as four bytes; the next group overwrites the fourth.
    for (; g + 1 < groups; ++g, in += 4, out += 3) {
        const quint32 v = s[0][in[0]] | s[1][in[1]] | s[2][in[2]] | s[3][in[3]];
        seen |= v;
        storeBigEndian32(v << 8, out);
    }
    if (g < groups) {
        const quint32 v = s[0][in[0]] | s[1][in[1]] | s[2][in[2]] | s[3][in[3]];
        seen |= v;
        out[0] = char(v >> 16);
        out[1] = char(v >> 8);
        out[2] = char(v);
        in += 4;
        out += 3;
    }
    if (padding) {
        // "xy==" or "xyz=": the '=' of a single pad is the fourth character, checked above.
        const quint32 v = s[0][in[0]] | s[1][in[1]] | (padding == 1 ? s[2][in[2]] : 0u);
        seen |= v;
        out[0] = char(v >> 16);
        if (padding == 1)
            out[1] = char(v >> 8);
    }
    return (seen & offAlphabet) == 0;
}

} // namespace kestrel::Base64
