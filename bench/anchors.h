// Benchmarks that set their code beside an anchor (a bare parse, a plain append, TCP) run both
// in one process, repeated and interleaved at random, and compare medians: the last repetition
// alone swings with whatever else the machine was doing at that moment.
// Both clocks are printed. Real time counts the moments another process held the core; the
// thread's CPU time (kernel time, page faults included) does not, so on a shared machine it is
// the steadier figure for work done in the measuring thread. Work done elsewhere (a child
// process, another thread) shows only in real time: such a benchmark judges by real time.
#pragma once

#include "verdict.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace kestrel::bench {

// The time this thread worked, apart from waiting for a busy machine's other processes.
inline double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Comparison {
    std::string label;
    std::string anchor;   // benchmark names as printed, e.g. "BM_BareParse/1"
    std::string measured;
    double goal = 0;      // the ratio measured / anchor should stay at or below this; 0: no goal
};

// Keeps the median of every benchmark (seconds per iteration, and its counters), prints the usual
// table, then the comparisons, each with its goal's verdict line.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    enum class Clock { real, cpu };

    // Goals are judged on `clock`; both ratios are printed.
    // Without colour, as initialize() sets it for Google Benchmark's own reporter.
    explicit MedianReporter(std::vector<Comparison> comparisons, Clock clock = Clock::real)
        : benchmark::ConsoleReporter(OO_Tabular), m_comparisons(std::move(comparisons)), m_clock(clock)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
                Medians &medians = m_medians[run.run_name.str()];
                medians = {run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit, int(run.repetitions), {}};
                // An aggregate's counters are the aggregate of each repetition's finished figures.
                for (const auto &[name, counter] : run.counters)
                    medians.counters[name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const Comparison &c : m_comparisons) {
            const double anchor = median(c.anchor, Clock::real), measured = median(c.measured, Clock::real);
            const double anchorCpu = median(c.anchor, Clock::cpu), measuredCpu = median(c.measured, Clock::cpu);
            if (anchor <= 0 || measured <= 0)
                continue; // filtered out, or failed
            const double ratio = measured / anchor;
            const double cpuRatio = anchorCpu > 0 ? measuredCpu / anchorCpu : 0;
            std::printf("%s: %s %s, anchor %s %s, ratio of medians %.2fx; CPU time %s beside %s, %.2fx\n",
                        c.label.c_str(), c.measured.c_str(), human(measured).c_str(), c.anchor.c_str(),
                        human(anchor).c_str(), ratio, human(measuredCpu).c_str(), human(anchorCpu).c_str(), cpuRatio);
            if (c.goal > 0)
                verdict(trimmed(c.label) + ", beside its anchor in " + clockName(), m_clock == Clock::cpu ? cpuRatio : ratio,
                        Bound::atMost, c.goal, "x", repetitions(c.measured));
        }
    }

    // The verdict on a benchmark's median time per iteration on the reporter's clock, in `unit`
    // (" us", " ms" or " s"); false, and no line, when the benchmark did not run.
    bool judgeTime(const std::string &what, const std::string &name, Bound bound, double goal,
                   const std::string &unit = " ms") const
    {
        const double seconds = median(name);
        if (seconds <= 0)
            return false;
        const double scale = unit == " us" ? 1e6 : unit == " ms" ? 1e3 : 1;
        return verdict(what + ", " + clockName(), seconds * scale, bound, goal, unit, repetitions(name));
    }

    // The benchmarks that ran, by name.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &[name, medians] : m_medians)
            out.push_back(name);
        return out;
    }

    // How many repetitions a benchmark's medians were taken over (0 when it did not run).
    int repetitions(const std::string &name) const
    {
        const auto it = m_medians.find(name);
        return it == m_medians.end() ? 0 : it->second.repetitions;
    }

    // The median of one of a benchmark's counters, or `absent` when it has none by that name.
    double counter(const std::string &name, const std::string &counterName, double absent = 0) const
    {
        const auto it = m_medians.find(name);
        if (it == m_medians.end())
            return absent;
        const auto found = it->second.counters.find(counterName);
        return found == it->second.counters.end() ? absent : found->second;
    }

    // Median seconds per iteration on the reporter's clock (or the one given), or 0 when the
    // benchmark did not run.
    double median(const std::string &name) const { return median(name, m_clock); }
    double median(const std::string &name, Clock clock) const
    {
        const auto it = m_medians.find(name);
        if (it == m_medians.end())
            return 0;
        return clock == Clock::cpu ? it->second.cpu : it->second.real;
    }
    const char *clockName() const { return m_clock == Clock::cpu ? "CPU time" : "real time"; }

    static std::string human(double seconds)
    {
        char text[32];
        if (seconds >= 1)
            std::snprintf(text, sizeof text, "%.3f s", seconds);
        else if (seconds >= 1e-3)
            std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
        else
            std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
        return text;
    }

private:
    struct Medians {
        double real = 0;
        double cpu = 0;
        int repetitions = 0;
        std::map<std::string, double> counters;
    };

    // Labels indented to sit under the line above read as sentences of their own in a verdict.
    static std::string trimmed(const std::string &label)
    {
        const size_t first = label.find_first_not_of(' ');
        return first == std::string::npos ? label : label.substr(first);
    }
    std::vector<Comparison> m_comparisons;
    Clock m_clock;
    std::map<std::string, Medians> m_medians;
};

// Starts Google Benchmark with `defaults` ahead of the command line's flags, which come later and
// so win. Colour is off by default: its escapes would open the first line printed after the
// table, and a script looks for the verdict lines by their first word.
inline bool initialize(int argc, char **argv, std::vector<std::string> defaults)
{
    static std::vector<std::string> kept;
    kept = std::move(defaults);
    kept.insert(kept.begin(), "--benchmark_color=false");
    std::vector<char *> args{argv[0]};
    for (std::string &flag : kept)
        args.push_back(flag.data());
    args.insert(args.end(), argv + 1, argv + argc);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// Runs every registered benchmark `times` times interleaved at random, reporting aggregates only.
inline int runWithAnchors(int argc, char **argv, MedianReporter &reporter, int times = 9)
{
    if (!initialize(argc, argv,
                    {"--benchmark_repetitions=" + std::to_string(times), "--benchmark_enable_random_interleaving=true",
                     "--benchmark_report_aggregates_only=true"}))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// Runs every registered benchmark as the command line asks, for a bench without anchors.
inline int runPlain(int argc, char **argv)
{
    if (!initialize(argc, argv, {}))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace kestrel::bench
