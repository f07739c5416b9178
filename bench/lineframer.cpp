// The framer on the largest legitimate line (a 25 MiB file as base64 inside a sealed,
// base64 envelope: about 45 MiB) fed in transport-sized chunks. Goal: 1 GB/s or more,
// which only a search that resumes where it stopped can reach.
//
// Each iteration materialises a fresh 45 MiB line; where first-touch page faults are dear,
// compare with AppendOnly (the same bytes appended with no framing), or run with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=1073741824
// so the memory is reused between iterations.
#include "kit/wire/constants.h"
#include "kit/wire/lineframer.h"

#include <benchmark/benchmark.h>

namespace {

using kestrel::LineFramer;

const QByteArray &stream()
{
    static const QByteArray bytes = [] {
        QByteArray b(45 * 1024 * 1024, 'A');
        for (qsizetype i = 0; i < b.size(); i += 97)
            b[i] = char('a' + i % 26);
        b.append('\n');
        return b;
    }();
    return bytes;
}

void feedAll(benchmark::State &state, const QByteArray &bytes, qsizetype chunk, qsizetype expectedLines)
{
    for (auto _ : state) {
        LineFramer framer(kestrel::Wire::maxSealedLine);
        qsizetype lines = 0;
        for (qsizetype at = 0; at < bytes.size(); at += chunk) {
            const auto piece = QByteArrayView(bytes).sliced(at, std::min(chunk, bytes.size() - at));
            for (const QByteArray &line : framer.feed(piece)) {
                benchmark::DoNotOptimize(line.constData());
                ++lines;
            }
        }
        if (lines != expectedLines || framer.overflowed())
            state.SkipWithError("lost a line");
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void LongLine(benchmark::State &state) { feedAll(state, stream(), state.range(0), 1); }
BENCHMARK(LongLine)->Arg(4 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// The floor: the same chunks appended to one growing buffer with no framing at all. On a
// machine where page faults are dear, materialising a 45 MiB line costs this much anyway.
void AppendOnly(benchmark::State &state)
{
    const QByteArray &bytes = stream();
    const qsizetype chunk = state.range(0);
    for (auto _ : state) {
        QByteArray line;
        for (qsizetype at = 0; at < bytes.size(); at += chunk)
            line.append(QByteArrayView(bytes).sliced(at, std::min(chunk, bytes.size() - at)));
        benchmark::DoNotOptimize(line.constData());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(AppendOnly)->Arg(4 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// The everyday case for comparison: many short lines of event JSON.
void ShortLines(benchmark::State &state)
{
    static const QByteArray bytes = [] {
        QByteArray line(199, 'x');
        line.append('\n');
        QByteArray all;
        while (all.size() < 45 * 1024 * 1024)
            all += line;
        return all;
    }();
    feedAll(state, bytes, state.range(0), bytes.size() / 200);
}
BENCHMARK(ShortLines)->Arg(4 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
