// Decoding and encoding of the two events that matter for speed: a typical `part` event
// (many per turn) and a `file` event carrying a media file at the size limit. Each strict
// decode is set against a bare QJsonDocument parse of the same bytes; the summary at the
// end prints the ratio (goal: at most 1.3).

#include "kit/wire/messages.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace kestrel;
using namespace Qt::StringLiterals;

QByteArray partEventLine()
{
    Wire::Event event(u"part"_s);
    event.session = u"ses_6f1c2a9b3ffeN1w7Qz4kPZ0aLx"_s;
    QString preview;
    for (int i = 0; i < 30; ++i)
        preview += u"    const auto value = compute(input, %1); // keeps the \"result\" tidy\n"_s.arg(i);
    event.part = TurnPart{.type = u"tool"_s,
                          .id = u"prt_6f1c2ab04001Kq9sVb3nFz1mTy"_s,
                          .tool = u"edit"_s,
                          .status = u"completed"_s,
                          .file = u"/Users/me/code/app/src/engine/compute.cpp"_s,
                          .preview = preview};
    return *event.encode();
}

QByteArray fileEventLine()
{
    QByteArray media(FileKind::mediaByteLimit, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(media.data()), media.size() / 4);
    Wire::Event event(u"file"_s);
    event.file = FileContent{.path = u"assets/intro.mov"_s, .size = media.size(), .data = media, .version = QString(64, u'a')};
    return *event.encode();
}

const QByteArray &line(int which)
{
    static const QByteArray part = partEventLine();
    static const QByteArray file = fileEventLine();
    return which == 0 ? part : file;
}

void BM_BareParse(benchmark::State &state)
{
    const QByteArray &bytes = line(int(state.range(0)));
    for (auto _ : state) {
        QJsonDocument doc = QJsonDocument::fromJson(bytes);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_StrictDecode(benchmark::State &state)
{
    const QByteArray &bytes = line(int(state.range(0)));
    for (auto _ : state) {
        auto event = Wire::Event::decode(bytes);
        if (!event)
            state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(event);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_BareWrite(benchmark::State &state)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line(int(state.range(0))));
    for (auto _ : state) {
        QByteArray out = doc.toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(out);
    }
}

void BM_StrictEncode(benchmark::State &state)
{
    const Wire::Event event = *Wire::Event::decode(line(int(state.range(0))));
    for (auto _ : state) {
        auto out = event.encode();
        benchmark::DoNotOptimize(out);
    }
}

// Arg 0: the part event; arg 1: the file event.
BENCHMARK(BM_BareParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then strict decode against the bare parse of the same bytes.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (!run.error_occurred)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const char *names[] = {"part event", "file event (25 MiB media)"};
        for (int arg = 0; arg < 2; ++arg) {
            const std::string suffix = "/" + std::to_string(arg);
            const auto bare = m_times.find("BM_BareParse" + suffix);
            const auto strict = m_times.find("BM_StrictDecode" + suffix);
            if (bare == m_times.end() || strict == m_times.end())
                continue;
            const double ratio = strict->second / bare->second;
            std::printf("%s: strict decode %.2fx the bare parse (%s; goal at most 1.3x)\n", names[arg], ratio,
                        ratio <= 1.3 ? "met" : "NOT met");
        }
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::printf("part event: %lld bytes; file event: %lld bytes\n", qint64(line(0).size()), qint64(line(1).size()));
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
