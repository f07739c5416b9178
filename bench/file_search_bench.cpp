// Ranking a 100,000-path project index, as the file browser does on every key press. Goal: each
// query ranks inside a frame (16 ms, the desktop's budget for a keystroke), in CPU time.
#include "anchors.h"
#include "pathcorpus.h"

#include "kit/rules/filesearch.h"

#include <benchmark/benchmark.h>

namespace {

constexpr double frameMs = 16;

// The function-local static builds the list on the first call and hands every query the same
// paths.
const QStringList &corpus()
{
    static const QStringList paths = kestrel::bench::generatedPaths(100000);
    return paths;
}

void rankQuery(benchmark::State &state, const char *query)
{
    // Fetched before the loop, so generating the paths on the first call stays out of the timing.
    const QStringList &paths = corpus();
    const QString q = QString::fromUtf8(query);
    qsizetype found = 0;
    for (auto _ : state) {
        const QStringList top = kestrel::FileSearch::rank(paths, q, 60);
        found = top.size();
        benchmark::DoNotOptimize(top);
    }
    state.counters["results"] = double(found);
    // The rate multiplies the path count by the iterations before dividing by time: 100,000 paths
    // at 10 ms a pass give 10 million per second.
    state.counters["paths/s"] = benchmark::Counter(double(paths.size()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(rankQuery, one_letter, "m")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rankQuery, word, "main")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rankQuery, camel, "sessMan")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rankQuery, across_folders, "srcnetclient")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rankQuery, with_slash, "tests/parser")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rankQuery, no_match, "zqxj")->Unit(benchmark::kMillisecond);
// The escapes are the two UTF-8 bytes of é, which fromUtf8 turns into one character.
BENCHMARK_CAPTURE(rankQuery, accented, "caf\xC3\xA9")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    kestrel::bench::MedianReporter reporter({}, kestrel::bench::MedianReporter::Clock::cpu);
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter);
    // "rankQuery/word" is shown as "word"; without a slash, npos + 1 wraps to 0 and keeps the
    // whole name.
    for (const std::string &name : reporter.names())
        reporter.judgeTime("ranking 100,000 paths, " + name.substr(name.find('/') + 1), name,
                           kestrel::bench::Bound::atMost, frameMs);
    // Set before the judging, so a missed budget leaves this value unchanged.
    return status;
}
