// One line per goal, the same in every benchmark, so a reader (or a script) finds each verdict by
// its first word:
//   goal: <what>: <figure><unit> (goal <= <bound><unit>, median of N): met
// A benchmark judges on the median of its repetitions, never on its best or last one.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrel::bench {

enum class Bound { atMost, below, atLeast, above };

inline bool meets(double figure, Bound bound, double goal)
{
    switch (bound) {
    case Bound::atMost:
        return figure <= goal;
    case Bound::below:
        return figure < goal;
    case Bound::atLeast:
        return figure >= goal;
    case Bound::above:
        return figure > goal;
    }
    return false;
}

inline const char *boundText(Bound bound)
{
    switch (bound) {
    case Bound::atMost:
        return "<=";
    case Bound::below:
        return "<";
    case Bound::atLeast:
        return ">=";
    case Bound::above:
        return ">";
    }
    return "?";
}

// Prints the verdict line and returns whether the goal was met. `samples` is how many
// repetitions the median was taken over (0: a single figure).
inline bool verdict(const std::string &what, double figure, Bound bound, double goal, const std::string &unit = {},
                    int samples = 0)
{
    const bool met = meets(figure, bound, goal);
    std::string over;
    if (samples > 1)
        over = ", median of " + std::to_string(samples);
    std::printf("goal: %s: %.2f%s (goal %s %.2f%s%s): %s\n", what.c_str(), figure, unit.c_str(), boundText(bound),
                goal, unit.c_str(), over.c_str(), met ? "met" : "MISSED");
    std::fflush(stdout);
    return met;
}

// The same for a goal every repetition must meet: judged on the worst of them.
inline bool verdictEveryRun(const std::string &what, const std::vector<double> &figures, Bound bound, double goal,
                            const std::string &unit = {})
{
    const bool high = bound == Bound::atMost || bound == Bound::below;
    const double worst = figures.empty() ? 0
        : high                         ? *std::max_element(figures.begin(), figures.end())
                                       : *std::min_element(figures.begin(), figures.end());
    const bool met = !figures.empty() && meets(worst, bound, goal);
    std::printf("goal: %s: %.2f%s (goal %s %.2f%s in every run, worst of %zu): %s\n", what.c_str(), worst, unit.c_str(),
                boundText(bound), goal, unit.c_str(), figures.size(), met ? "met" : "MISSED");
    std::fflush(stdout);
    return met;
}

// The median of a set of figures (the mean of the middle two for an even count); 0 when empty.
inline double medianOf(std::vector<double> figures)
{
    if (figures.empty())
        return 0;
    std::sort(figures.begin(), figures.end());
    const size_t mid = figures.size() / 2;
    return figures.size() % 2 ? figures[mid] : (figures[mid - 1] + figures[mid]) / 2;
}

} // namespace kestrel::bench
