// The framer on the largest legitimate line (a 25 MiB file as base64 inside a sealed,
// base64 envelope: about 45 MiB) fed in transport-sized chunks, beside anchors fed the same
// chunks: an append into a buffer that keeps its memory from line to line, a plain append into
// a fresh buffer, and one memchr pass. LongLine is one connection that receives one long line
// after another (its framer lives across them), LongLineFresh a framer per line.
// Goals: LongLine within 1.1x of the reused append, LongLineFresh within 1.1x of the fresh one,
// and linear: ten times the bytes cost the framer no more than they cost the reused append
// (whose own growth is more than tenfold, as 4.5 MiB stays in the cache and 45 MiB does not).
// Run with --keep-memory, which keeps freed memory in the process for every benchmark alike.
// Without it, glibc maps a 45 MiB buffer afresh each time and page faults, not the framing, set
// the figure (on this virtual machine a fault costs about 8 us: 45 MiB, some 400 ms).
#include "anchors.h"
#include "kit/wire/constants.h"
#include "kit/wire/lineframer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <malloc.h>

namespace {

using kestrel::LineFramer;

constexpr qsizetype longLine = 45 * 1024 * 1024;

// One line of `size` bytes (line feed included); the largest is built once and cut.
QByteArrayView stream(qsizetype size)
{
    static const QByteArray bytes = [] {
        QByteArray b(longLine, 'A');
        for (qsizetype i = 0; i < b.size(); i += 97)
            b[i] = char('a' + i % 26);
        return b;
    }();
    static QByteArray line; // the bytes of the size asked for last, ending in a line feed
    if (line.size() != size) {
        line = bytes.first(size - 1);
        line.append('\n');
    }
    return line;
}

// Feeds `bytes` to the framer in chunks of `chunk`; false when a line went missing.
bool feedOnce(LineFramer &framer, QByteArrayView bytes, qsizetype chunk, qsizetype expectedLines)
{
    qsizetype lines = 0;
    for (qsizetype at = 0; at < bytes.size(); at += chunk) {
        const auto piece = bytes.sliced(at, std::min(chunk, bytes.size() - at));
        for (const QByteArray &line : framer.feed(piece)) {
            benchmark::DoNotOptimize(line.constData());
            ++lines;
        }
    }
    return lines == expectedLines && !framer.overflowed();
}

void feedAll(benchmark::State &state, QByteArrayView bytes, qsizetype chunk, qsizetype expectedLines)
{
    for (auto _ : state) {
        LineFramer framer(kestrel::Wire::maxSealedLine);
        if (!feedOnce(framer, bytes, chunk, expectedLines))
            state.SkipWithError("lost a line");
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// Arguments: chunk size, line length.
void LongLine(benchmark::State &state)
{
    const QByteArrayView bytes = stream(state.range(1));
    LineFramer framer(kestrel::Wire::maxSealedLine);
    feedOnce(framer, bytes, state.range(0), 1); // the connection has had a long line before
    for (auto _ : state) {
        if (!feedOnce(framer, bytes, state.range(0), 1))
            state.SkipWithError("lost a line");
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void LongLineFresh(benchmark::State &state) { feedAll(state, stream(state.range(1)), state.range(0), 1); }

void AppendFresh(benchmark::State &state)
{
    const QByteArrayView bytes = stream(state.range(1));
    const qsizetype chunk = state.range(0);
    for (auto _ : state) {
        QByteArray line;
        for (qsizetype at = 0; at < bytes.size(); at += chunk)
            line.append(bytes.sliced(at, std::min(chunk, bytes.size() - at)));
        benchmark::DoNotOptimize(line.constData());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// The same appends into a buffer that keeps its memory: the cost without page faults.
void AppendReused(benchmark::State &state)
{
    const QByteArrayView bytes = stream(state.range(1));
    const qsizetype chunk = state.range(0);
    QByteArray line(bytes.size(), Qt::Uninitialized); // its memory touched once, as after an earlier line
    line.fill('\0');
    for (auto _ : state) {
        line.resize(0);
        for (qsizetype at = 0; at < bytes.size(); at += chunk)
            line.append(bytes.sliced(at, std::min(chunk, bytes.size() - at)));
        benchmark::DoNotOptimize(line.constData());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void Memchr(benchmark::State &state)
{
    const QByteArrayView bytes = stream(state.range(1));
    const qsizetype chunk = state.range(0);
    for (auto _ : state) {
        qsizetype feeds = 0;
        for (qsizetype at = 0; at < bytes.size(); at += chunk) {
            const qsizetype n = std::min(chunk, bytes.size() - at);
            feeds += std::memchr(bytes.data() + at, '\n', size_t(n)) != nullptr;
        }
        benchmark::DoNotOptimize(feeds);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void longLineArgs(benchmark::internal::Benchmark *b)
{
    for (qsizetype chunk : {4 * 1024, 64 * 1024})
        for (qsizetype size : {longLine / 10, longLine})
            b->Args({chunk, size});
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(LongLine)->Apply(longLineArgs);
BENCHMARK(LongLineFresh)->Apply(longLineArgs);
BENCHMARK(AppendFresh)->Apply(longLineArgs);
BENCHMARK(AppendReused)->Apply(longLineArgs);
BENCHMARK(Memchr)->Apply(longLineArgs);

// The everyday case for comparison: many short lines of event JSON.
void ShortLines(benchmark::State &state)
{
    static const QByteArray bytes = [] {
        QByteArray line(199, 'x');
        line.append('\n');
        QByteArray all;
        while (all.size() < longLine)
            all += line;
        return all;
    }();
    feedAll(state, bytes, state.range(0), bytes.size() / 200);
}
BENCHMARK(ShortLines)->Arg(4 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    bool keepMemory = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep-memory") == 0) {
            keepMemory = true;
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            break;
        }
    }
    if (keepMemory) { // every buffer from the heap, and the heap never trimmed
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    std::printf("memory %s\n", keepMemory ? "kept in the process (--keep-memory)" : "from the default allocator");
    std::vector<kestrel::bench::Comparison> comparisons;
    const std::string big = std::to_string(longLine), tenth = std::to_string(longLine / 10);
    for (const std::string chunk : {"4096", "65536"}) {
        const std::string at = "/" + chunk + "/";
        comparisons.push_back({"45 MiB line in " + chunk + " B chunks, one framer for every line", "AppendReused" + at + big,
                               "LongLine" + at + big, 1.1});
        comparisons.push_back({"  a framer per line beside a fresh append", "AppendFresh" + at + big,
                               "LongLineFresh" + at + big, 1.1});
        comparisons.push_back({"  beside one memchr pass", "Memchr" + at + big, "LongLine" + at + big});
        comparisons.push_back({"  ten times the bytes", "LongLine" + at + tenth, "LongLine" + at + big});
        comparisons.push_back({"  the same for the reused append", "AppendReused" + at + tenth, "AppendReused" + at + big});
    }
    kestrel::bench::MedianReporter reporter(std::move(comparisons), kestrel::bench::MedianReporter::Clock::cpu);
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter);
    // Linearity: the framer's growth over tenfold bytes, against the reused append's own.
    for (const std::string chunk : {"4096", "65536"}) {
        const std::string at = "/" + chunk + "/";
        const double framerTenth = reporter.median("LongLine" + at + tenth);
        const double appendTenth = reporter.median("AppendReused" + at + tenth);
        if (framerTenth <= 0 || appendTenth <= 0)
            continue; // filtered out
        const double framer = reporter.median("LongLine" + at + big) / framerTenth;
        const double append = reporter.median("AppendReused" + at + big) / appendTenth;
        if (framer > 0 && append > 0) {
            std::printf("ten times the bytes in %s B chunks: framer x%.1f, reused append x%.1f\n", chunk.c_str(), framer,
                        append);
            kestrel::bench::verdict("the framer's growth over ten times the bytes in " + chunk +
                                        " B chunks, beside the reused append's in CPU time",
                                    framer / append, kestrel::bench::Bound::atMost, 1.1, "x",
                                    reporter.repetitions("LongLine" + at + big));
        }
    }
    return status;
}
