// Sealing and opening one line against the bare AEAD on the same buffers.
// Goal: for payloads of 64 KiB and more, seal+open costs at most 1.15 times the bare AEAD
// plus base64 (ratio of medians, printed at the end). That anchor is printed twice: with
// OpenSSL's base64, the usual codec, and with Kestrel's own, which the channel uses and which is
// faster, so the second ratio is the stricter one.
//
// A sealed line and its plaintext are fresh allocations, the bare AEAD reuses its buffers.
// Run it with the default allocator and set no malloc tunable: setting any of glibc's malloc
// thresholds by hand (GLIBC_TUNABLES=glibc.malloc.trim_threshold=...) switches off its
// self-adjusting mmap threshold, after which every multi-megabyte buffer is mapped afresh and
// the 8 MiB case pays page faults on every iteration. Measured with trim_threshold set to 1 GiB:
// about 4,800 page faults per 8 MiB seal+open instead of about 35, and 9x the time (CPU time
// 20 ms -> 180 ms). The 64 KiB case goes the other way when it runs alone
// (--benchmark_filter=65536): under the default thresholds glibc hands the freed top of the heap
// back after every iteration and faults it in again (CPU time 1.2 ms, against 0.16 ms with the
// tunable); run with the 8 MiB case, whose freed mappings raise those thresholds, it costs about
// 0.2 ms either way. So run the whole program, with the default allocator.
#include "anchors.h"
#include "kit/core/base64.h"
#include "kit/wire/securechannel.h"
#include "kit/wire/security.h"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

namespace {

using kestrel::Wire::SecureChannel;

const QByteArray &payload(qsizetype size)
{
    static QMap<qsizetype, QByteArray> cache;
    auto it = cache.find(size);
    if (it == cache.end())
        it = cache.insert(size, kestrel::Wire::Security::randomBytes(size));
    return *it;
}

SecureChannel channel()
{
    return *SecureChannel::derive(QByteArray(32, 'k'), kestrel::Wire::Security::makeNonce(),
                                  kestrel::Wire::Security::makeNonce());
}

void sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(1024)->Arg(64 * 1024)->Arg(8 * 1024 * 1024)->Unit(benchmark::kMicrosecond);
}

void SealOpen(benchmark::State &state)
{
    const SecureChannel ch = channel();
    const QByteArray &plain = payload(state.range(0));
    for (auto _ : state) {
        const auto line = ch.seal(plain);
        const auto opened = ch.open(QByteArrayView(*line).chopped(1));
        benchmark::DoNotOptimize(opened->constData());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SealOpen)->Apply(sizes);

// ChaCha20-Poly1305 in and out of preallocated buffers, one context per operation as the
// channel uses it, nothing else.
struct BareAead {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    unsigned char key[32] = {1};
    unsigned char nonce[12] = {2};
    unsigned char tag[16];
    ~BareAead() { EVP_CIPHER_free(cipher); }

    void seal(const unsigned char *in, int n, unsigned char *out)
    {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr);
        EVP_EncryptUpdate(ctx, out, &len, in, n);
        EVP_EncryptFinal_ex(ctx, out + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(ctx);
    }
    bool open(const unsigned char *in, int n, unsigned char *out)
    {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_DecryptInit_ex2(ctx, cipher, key, nonce, nullptr);
        EVP_DecryptUpdate(ctx, out, &len, in, n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        const bool ok = EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
        EVP_CIPHER_CTX_free(ctx);
        return ok;
    }
};

void BareAeadSealOpen(benchmark::State &state)
{
    BareAead aead;
    const QByteArray &plain = payload(state.range(0));
    const int n = int(plain.size());
    // Touched before timing, so first-use page faults are not counted against the AEAD.
    QByteArray sealed(n, '\0');
    QByteArray opened(n, '\0');
    auto *in = reinterpret_cast<const unsigned char *>(plain.constData());
    auto *mid = reinterpret_cast<unsigned char *>(sealed.data());
    auto *out = reinterpret_cast<unsigned char *>(opened.data());
    for (auto _ : state) {
        aead.seal(in, n, mid);
        benchmark::DoNotOptimize(aead.open(mid, n, out));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BareAeadSealOpen)->Apply(sizes);

// The bare AEAD plus OpenSSL's base64 there and back: what any line format that carries binary
// as base64 text costs with the usual codec. The channel's own codec is faster than OpenSSL's,
// so it can come in under this anchor; the bare AEAD beside it shows what is left above the cipher.
void BareAeadBase64(benchmark::State &state)
{
    BareAead aead;
    const QByteArray &plain = payload(state.range(0));
    const int n = int(plain.size());
    QByteArray sealed(n, '\0');
    QByteArray text((n + 2) / 3 * 4 + 1, '\0');
    QByteArray decoded(n + 3, '\0');
    QByteArray opened(n, '\0');
    auto *mid = reinterpret_cast<unsigned char *>(sealed.data());
    auto *txt = reinterpret_cast<unsigned char *>(text.data());
    auto *dec = reinterpret_cast<unsigned char *>(decoded.data());
    for (auto _ : state) {
        aead.seal(reinterpret_cast<const unsigned char *>(plain.constData()), n, mid);
        const int t = EVP_EncodeBlock(txt, mid, n);
        EVP_DecodeBlock(dec, txt, t);
        benchmark::DoNotOptimize(aead.open(dec, n, reinterpret_cast<unsigned char *>(opened.data())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BareAeadBase64)->Apply(sizes);

// The same with Kestrel's own codec, the one the channel runs.
void BareAeadOwnBase64(benchmark::State &state)
{
    BareAead aead;
    const QByteArray &plain = payload(state.range(0));
    const int n = int(plain.size());
    QByteArray sealed(n, '\0');
    QByteArray text(kestrel::Base64::encodedSize(n), '\0');
    QByteArray decoded(n, '\0');
    QByteArray opened(n, '\0');
    auto *mid = reinterpret_cast<unsigned char *>(sealed.data());
    for (auto _ : state) {
        aead.seal(reinterpret_cast<const unsigned char *>(plain.constData()), n, mid);
        kestrel::Base64::encode(sealed, text.data());
        if (!kestrel::Base64::decode(text, decoded.data()))
            state.SkipWithError("the codec refused its own text");
        benchmark::DoNotOptimize(aead.open(reinterpret_cast<const unsigned char *>(decoded.constData()), n,
                                           reinterpret_cast<unsigned char *>(opened.data())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BareAeadOwnBase64)->Apply(sizes);

} // namespace

int main(int argc, char **argv)
{
    std::vector<kestrel::bench::Comparison> comparisons;
    for (const char *size : {"1024", "65536", "8388608"}) {
        const std::string arg = std::string("/") + size;
        const double goal = std::string(size) == "1024" ? 0 : 1.15;
        comparisons.push_back({std::string(size) + " B, beside AEAD + OpenSSL's base64", "BareAeadBase64" + arg, "SealOpen" + arg, goal});
        comparisons.push_back({std::string(size) + " B, beside AEAD + Kestrel's base64", "BareAeadOwnBase64" + arg, "SealOpen" + arg, goal});
        comparisons.push_back({std::string(size) + " B, beside the bare AEAD", "BareAeadSealOpen" + arg, "SealOpen" + arg});
    }
    kestrel::bench::MedianReporter reporter(std::move(comparisons), kestrel::bench::MedianReporter::Clock::cpu);
    return kestrel::bench::runWithAnchors(argc, argv, reporter);
}
