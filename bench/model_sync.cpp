// Planning one endpoint's listing of 5,000 models into an opencode.json of 20 providers: the
// listing's bytes parsed, the block planned against the one in the file (half its models known,
// some changed), merged, and the whole file serialised as apply writes it. Beside it, a bare
// QJsonDocument parse and compact write of the same two texts. Goal: under 100 ms of this
// thread's CPU time, which other processes on a shared machine do not inflate.
#include "anchors.h"
#include "kit/config/modelcatalogsync.h"
#include "kit/config/opencodeconfigfile.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <benchmark/benchmark.h>
#include <malloc.h>

namespace {

using namespace Qt::StringLiterals;
using namespace kestrel;

constexpr int listedModels = 5000;
constexpr int providers = 20;
constexpr int modelsPerOtherProvider = 100;
// The models of a pending plan and the plan itself, beside the listing they came in.
constexpr double goalHeldPerListingByte = 10;

QJsonObject listed(int i)
{
    QJsonObject model{{u"id"_s, u"org-%1/model-%2-instruct"_s.arg(i % 37).arg(i)},
                      {u"object"_s, u"model"_s},
                      {u"owned_by"_s, u"vllm"_s}};
    switch (i % 4) {
    case 0: model.insert(u"max_model_len"_s, 32768 + i); break;
    case 1: model.insert(u"limit"_s, QJsonObject{{u"context"_s, 131072}, {u"output"_s, 8192}}); break;
    case 2: model.insert(u"context_length"_s, 8192.5); break;
    default: break;
    }
    if (i % 3 == 0)
        model.insert(u"modalities"_s, QJsonObject{{u"input"_s, QJsonArray{u"text"_s, u"image"_s}}, {u"output"_s, QJsonArray{u"text"_s}}});
    if (i % 5 == 0)
        model.insert(u"reasoning"_s, true);
    return model;
}

QByteArray listingBody()
{
    QJsonArray data;
    for (int i = 0; i < listedModels; ++i)
        data.append(listed(i));
    return QJsonDocument(QJsonObject{{u"object"_s, u"list"_s}, {u"data"_s, data}}).toJson(QJsonDocument::Compact);
}

QJsonObject block(const QString &id, int models, int offset)
{
    QJsonObject entries;
    for (int i = 0; i < models; ++i) {
        QJsonObject entry{{u"name"_s, u"Model %1"_s.arg(i)},
                          {u"limit"_s, QJsonObject{{u"context"_s, 32768}, {u"output"_s, 4096}}},
                          {u"cost"_s, QJsonObject{{u"input"_s, 0.5}, {u"output"_s, 1.5}}}};
        entries.insert(u"org-%1/model-%2-instruct"_s.arg((i + offset) % 37).arg(i + offset), entry);
    }
    return QJsonObject{{u"npm"_s, u"@ai-sdk/openai-compatible"_s},
                       {u"name"_s, id},
                       {u"options"_s, QJsonObject{{u"baseURL"_s, u"http://%1.lan:8000/v1"_s.arg(id)}, {u"apiKey"_s, u"sk-x"_s}}},
                       {u"models"_s, entries}};
}

QByteArray configText()
{
    QJsonObject provider;
    // The planned provider knows every other listed model and a few the endpoint dropped.
    provider.insert(u"home"_s, block(u"home"_s, listedModels / 2, listedModels / 4));
    for (int p = 1; p < providers; ++p)
        provider.insert(u"other%1"_s.arg(p), block(u"other%1"_s.arg(p), modelsPerOtherProvider, 0));
    QJsonObject config{{u"$schema"_s, u"https://opencode.ai/config.json"_s},
                       {u"model"_s, u"home/org-0/model-0-instruct"_s},
                       {u"provider"_s, provider}};
    return *OpenCodeConfigFile::serialize(config);
}

ModelSource homeSource()
{
    ModelSource source;
    source.id = u"B3A3C1F0-0000-4000-8000-000000000001"_s;
    source.providerID = u"home"_s;
    source.name = u"Home"_s;
    source.baseURL = u"http://home.lan:8000/v1"_s;
    source.apiKey = u"sk-x"_s;
    return source;
}

void PlanAndMerge(benchmark::State &state)
{
    const QByteArray listing = listingBody();
    const QByteArray file = configText();
    const ModelSource source = homeSource();
    qsizetype added = 0;
    qsizetype bytes = 0;
    for (auto _ : state) {
        const auto config = OpenCodeConfigFile::parse(file);
        const auto models = ModelListing::parse(listing);
        const ModelSyncPlan plan =
            ModelCatalogSync::plan(source, *models, ModelCatalogSync::providerBlock(*config, source.providerID));
        const auto text = ModelCatalogSync::mergedText({plan}, *config);
        added = plan.added.size();
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["added"] = double(added);
    state.counters["file_MiB"] = double(bytes) / (1024.0 * 1024.0);
}

// The steps apart, on inputs already made: where the time goes.
void ParseListing(benchmark::State &state)
{
    const QByteArray listing = listingBody();
    for (auto _ : state)
        benchmark::DoNotOptimize(ModelListing::parse(listing));
}

void PlanOnly(benchmark::State &state)
{
    const auto config = OpenCodeConfigFile::parse(configText());
    const auto models = ModelListing::parse(listingBody());
    const auto existing = ModelCatalogSync::providerBlock(*config, u"home"_s);
    for (auto _ : state)
        benchmark::DoNotOptimize(ModelCatalogSync::plan(homeSource(), *models, existing));
}

void SerializeFile(benchmark::State &state)
{
    const auto config = OpenCodeConfigFile::parse(configText());
    for (auto _ : state)
        benchmark::DoNotOptimize(OpenCodeConfigFile::serialize(*config));
}

// The anchor: both texts parsed into documents and the file written back compact.
void BareParseAndWrite(benchmark::State &state)
{
    const QByteArray listing = listingBody();
    const QByteArray file = configText();
    for (auto _ : state) {
        QJsonDocument models = QJsonDocument::fromJson(listing);
        QJsonDocument config = QJsonDocument::fromJson(file);
        QByteArray text = config.toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(models);
        benchmark::DoNotOptimize(text);
    }
}

// What a check holds while its plan waits for review: the plan and the listing's models it was
// made from, as heap beside the listing's bytes. Argument 0: a listing at the model limit in
// the rich shape above, planned against an empty block. Argument 1: 1.6 million bare ids in
// 27 MB, under the byte cap, which the parser refuses; what it holds afterwards.
void ListingMemory(benchmark::State &state)
{
    const bool refused = state.range(0) == 1;
    QByteArray listing;
    if (refused) {
        listing = "{\"data\":[";
        for (int i = 0; i < 1'600'000; ++i)
            listing += (i ? ",{\"id\":\"m" : "{\"id\":\"m") + QByteArray::number(i).rightJustified(7, '0') + "\"}";
        listing += "]}";
    } else {
        QJsonArray data;
        for (qsizetype i = 0; i < ModelListing::maxModels; ++i)
            data.append(listed(int(i)));
        listing = QJsonDocument(QJsonObject{{u"data"_s, data}}).toJson(QJsonDocument::Compact);
    }
    const ModelSource source = homeSource();
    double ratio = 0;
    for (auto _ : state) {
        const auto heapBefore = mallinfo2().uordblks;
        auto models = ModelListing::parse(listing);
        if (refused != !models.ok())
            state.SkipWithError("the listing was not judged as expected");
        std::optional<ModelSyncPlan> plan;
        if (models)
            plan = ModelCatalogSync::plan(source, *models, std::nullopt);
        const auto held = qint64(mallinfo2().uordblks) - qint64(heapBefore);
        ratio = double(held) / double(listing.size());
        state.counters["models"] = double(models ? models->size() : 0);
        state.counters["listing_bytes"] = double(listing.size());
        state.counters["held_bytes"] = double(held);
        benchmark::DoNotOptimize(plan);
    }
    state.counters["held_per_listing_byte"] = ratio;
}

BENCHMARK(PlanAndMerge)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BareParseAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseListing)->Unit(benchmark::kMillisecond);
BENCHMARK(PlanOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(SerializeFile)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    kestrel::bench::MedianReporter reporter({{"5,000 models into 20 providers", "BareParseAndWrite", "PlanAndMerge"}},
                                            kestrel::bench::MedianReporter::Clock::cpu);
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter);
    reporter.judgeTime("plan and merge of 5,000 models", "PlanAndMerge", kestrel::bench::Bound::below, 100);
    kestrel::bench::verdict("held while a plan of 10,000 models waits, per byte of their listing",
                            reporter.counter("ListingMemory/0/iterations:1", "held_per_listing_byte"),
                            kestrel::bench::Bound::atMost, goalHeldPerListingByte, "x",
                            reporter.repetitions("ListingMemory/0/iterations:1"));
    kestrel::bench::verdict("held after a refused listing of 1.6 million models, per byte of it",
                            reporter.counter("ListingMemory/1/iterations:1", "held_per_listing_byte"),
                            kestrel::bench::Bound::atMost, 0.01, "x",
                            reporter.repetitions("ListingMemory/1/iterations:1"));
    return status;
}
