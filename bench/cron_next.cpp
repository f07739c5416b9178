// The next-fire search: one call per iteration over 10,000 random valid expressions (goal:
// under 20 µs per call), and the full five-year scan of a text that never fires (goal: under
// 5 ms), each judged on the median of its repetitions in CPU time.

#include "anchors.h"
#include "kit/schedule/cronschedule.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

#include <vector>

namespace {

using namespace kestrel;

QString randomItem(QRandomGenerator &random, int low, int high)
{
    const int a = random.bounded(low, high + 1);
    const int b = random.bounded(a, high + 1);
    switch (random.bounded(6)) {
    case 0:
    case 1:
        return QStringLiteral("*");
    case 2:
        return QStringLiteral("*/") + QString::number(random.bounded(1, std::min(high, 15) + 1));
    case 3:
        return QString::number(a) + u'-' + QString::number(b);
    case 4:
        return QString::number(a) + u'-' + QString::number(b) + u'/' + QString::number(random.bounded(1, 6));
    default:
        return QString::number(a) + u',' + QString::number(b);
    }
}

const std::vector<CronSchedule> &schedules()
{
    static const std::vector<CronSchedule> all = [] {
        std::vector<CronSchedule> out;
        QRandomGenerator random(2025);
        while (out.size() < 10'000) {
            const QString text = randomItem(random, 0, 59) + u' ' + randomItem(random, 0, 23) + u' ' +
                                 randomItem(random, 1, 31) + u' ' + randomItem(random, 1, 12) + u' ' +
                                 randomItem(random, 0, 7);
            // Valid texts that fire: a day that no month has is left out, as it would scan.
            auto schedule = CronSchedule::parse(text);
            const QDateTime probe = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);
            if (schedule && schedule->next(probe, QTimeZone(QByteArrayLiteral("America/New_York"))))
                out.push_back(*schedule);
        }
        return out;
    }();
    return all;
}

void BM_NextTypical(benchmark::State &state)
{
    const auto &all = schedules();
    const QTimeZone zone(QByteArrayLiteral("America/New_York"));
    QRandomGenerator random(7);
    std::vector<QDateTime> afters;
    for (int i = 0; i < 1024; ++i)
        afters.push_back(QDateTime::fromSecsSinceEpoch(1'735'689'600 + random.bounded(365 * 86'400), Qt::UTC));
    std::size_t i = 0;
    for (auto _ : state) {
        auto found = all[i % all.size()].next(afters[i % afters.size()], zone);
        benchmark::DoNotOptimize(found);
        ++i;
    }
}
BENCHMARK(BM_NextTypical)->Unit(benchmark::kMicrosecond);

void BM_NextNeverFires(benchmark::State &state)
{
    // 2100 is no leap year: from March 2097 no 29 February lies within the five years.
    const auto schedule = CronSchedule::parse(QStringLiteral("0 0 29 2 *"));
    const QTimeZone zone(QByteArrayLiteral("America/New_York"));
    const QDateTime after = QDateTime::fromString(QStringLiteral("2097-03-01T12:00:00Z"), Qt::ISODate);
    for (auto _ : state) {
        auto found = schedule->next(after, zone);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_NextNeverFires)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    using kestrel::bench::Bound;
    kestrel::bench::MedianReporter reporter({}, kestrel::bench::MedianReporter::Clock::cpu);
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter);
    reporter.judgeTime("next fire of a typical expression", "BM_NextTypical", Bound::below, 20, " us");
    reporter.judgeTime("five-year scan of an expression that never fires", "BM_NextNeverFires", Bound::below, 5);
    return status;
}
