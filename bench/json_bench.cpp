// Decoding and encoding of the two events that matter for speed: a typical `part` event
// (many per turn) and a `file` event carrying a media file at the size limit. Each strict
// decode is set against a bare QJsonDocument parse of the same bytes; the summary at the
// end prints the ratio of medians (goal: at most 1.0 for both).

#include "anchors.h"
#include "kit/wire/messages.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

#include <cstdio>
#include <string>

namespace {

using namespace kestrel;
using namespace Qt::StringLiterals;

QByteArray partEventLine()
{
    Wire::Event event(Wire::EventKind::part);
    event.session = u"ses_6f1c2a9b3ffeN1w7Qz4kPZ0aLx"_s;
    QString preview;
    // Each line carries quotes and a line feed, which JSON has to escape, so encoding and decoding
    // both do real escape work and not just copying.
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
    // A fixed seed gives the same media bytes in every run, so figures from different runs stay
    // comparable.
    QRandomGenerator generator(7);
    // The count is in 32-bit words. The array starts uninitialized, so this fills all of it only
    // while the size limit is a multiple of four, as 25 MiB is.
    generator.fillRange(reinterpret_cast<quint32 *>(media.data()), media.size() / 4);
    Wire::Event event(Wire::EventKind::file);
    event.file = FileContent{.path = u"assets/intro.mov"_s, .size = media.size(), .data = media, .version = QString(64, u'a')};
    return *event.encode();
}

const QByteArray &line(int which)
{
    // Both lines are built on the first call, whichever is asked for, and live until exit, so the
    // returned references stay valid. main() makes that call before the benchmarks run, which
    // keeps the building out of their times.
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
        // The result is a typed event or a failure. A line that is refused marks the benchmark as
        // failed, so a quick rejection cannot pass for a quick decode.
        auto event = Wire::Event::decode(bytes);
        if (!event)
            state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(event);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_BareWrite(benchmark::State &state)
{
    // Parsed once outside the loop, so only the writing is timed. It comes from the same line that
    // BM_StrictEncode decodes, so both write the same content.
    const QJsonDocument doc = QJsonDocument::fromJson(line(int(state.range(0))));
    for (auto _ : state) {
        QByteArray out = doc.toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(out);
    }
}

void BM_StrictEncode(benchmark::State &state)
{
    // Dereferenced without a check, which relies on decode() accepting what encode() produced.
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
// The argument becomes part of the reported name, as in "BM_StrictEncode/1". main() looks the
// results up by those names, so a renamed function or a changed argument must be changed there
// too.
BENCHMARK(BM_StrictEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    std::printf("part event: %lld bytes; file event: %lld bytes\n", qint64(line(0).size()), qint64(line(1).size()));
    // Each row names the baseline first and then the benchmark set against it. The decode rows
    // carry the goal of 1.0, while the encode rows give no limit.
    kestrel::bench::MedianReporter reporter({
        {"part event", "BM_BareParse/0", "BM_StrictDecode/0", 1.0},
        {"file event (25 MiB media)", "BM_BareParse/1", "BM_StrictDecode/1", 1.0},
        {"part event, encode", "BM_BareWrite/0", "BM_StrictEncode/0"},
        {"file event, encode", "BM_BareWrite/1", "BM_StrictEncode/1"},
    }, kestrel::bench::MedianReporter::Clock::cpu);
    return kestrel::bench::runWithAnchors(argc, argv, reporter);
}
