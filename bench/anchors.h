// Benchmarks that set their code beside an anchor (a bare parse, a plain append, TCP) run both
// in one process, repeated and interleaved at random, and compare medians: the last repetition
// alone swings with whatever else the machine was doing at that moment.
// Both clocks are printed. Real time counts the moments another process held the core; the
// thread's CPU time (kernel time, page faults included) does not, so on a shared machine it is
// the steadier figure for work done in the measuring thread. Work done elsewhere (a child
// process, another thread) shows only in real time: such a benchmark judges by real time.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kestrel::bench {

struct Comparison {
    std::string label;
    std::string anchor;   // benchmark names as printed, e.g. "BM_BareParse/1"
    std::string measured;
    double goal = 0;      // the ratio measured / anchor should stay at or below this; 0: no goal
};

// Keeps the median of every benchmark (seconds per iteration), prints the usual table, then the
// comparisons.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    enum class Clock { real, cpu };

    // Goals are judged on `clock`; both ratios are printed.
    explicit MedianReporter(std::vector<Comparison> comparisons, Clock clock = Clock::real)
        : m_comparisons(std::move(comparisons)), m_clock(clock)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
                m_medians[run.run_name.str()] = {run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit};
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
            std::printf("%s: %s %s, anchor %s %s, ratio of medians %.2fx; CPU time %s beside %s, %.2fx",
                        c.label.c_str(), c.measured.c_str(), human(measured).c_str(), c.anchor.c_str(),
                        human(anchor).c_str(), ratio, human(measuredCpu).c_str(), human(anchorCpu).c_str(), cpuRatio);
            if (c.goal > 0) {
                const double judged = m_clock == Clock::cpu ? cpuRatio : ratio;
                std::printf(" (goal at most %.2fx in %s: %s)", c.goal, m_clock == Clock::cpu ? "CPU time" : "real time",
                            judged <= c.goal ? "met" : "NOT met");
            }
            std::printf("\n");
        }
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
    };
    std::vector<Comparison> m_comparisons;
    Clock m_clock;
    std::map<std::string, Medians> m_medians;
};

// Runs every registered benchmark with 9 repetitions interleaved at random, reporting aggregates
// only; flags given on the command line come later and so win.
inline int runWithAnchors(int argc, char **argv, MedianReporter &reporter)
{
    std::vector<char *> args{argv[0]};
    static char repetitions[] = "--benchmark_repetitions=9";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {repetitions, interleave, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// Runs every registered benchmark as the command line asks, for a bench without anchors.
inline int runPlain(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace kestrel::bench
