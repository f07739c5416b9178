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

namespace {

using namespace Qt::StringLiterals;
using namespace kestrel;

constexpr int listedModels = 5000;
constexpr int providers = 20;
constexpr int modelsPerOtherProvider = 100;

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

BENCHMARK(PlanAndMerge)->Unit(benchmark::kMillisecond);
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
    return status;
}
