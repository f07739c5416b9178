// A check's whole road without the network: listings as endpoints send them, the plans made
// from them, and opencode.json before and after the write, compared byte for byte with the
// files in golden/ (after reading them, the expected files were checked by hand).
#include "kit/config/modelcatalogsync.h"
#include "kit/config/opencodeconfigfile.h"

#include "support/printers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

QByteArray golden(const QString &name)
{
    QFile file(QStringLiteral(QT_TESTCASE_SOURCEDIR "/kit/config/golden/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing golden file " << name.toStdString();
        return {};
    }
    return file.readAll();
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The plan as the review lists it, one line per text.
QString render(const ModelSyncPlan &plan)
{
    QString out = u"provider "_s + plan.providerID + (plan.isNewProvider ? u" (new)"_s : QString()) + u'\n';
    for (const QString &text : plan.providerChanges)
        out += u"  "_s + text + u'\n';
    for (const auto &change : plan.added)
        out += u"  added "_s + change.modelID + u": "_s + change.details.join(u"; "_s) + u'\n';
    for (const auto &change : plan.changed)
        out += u"  changed "_s + change.modelID + u": "_s + change.details.join(u"; "_s) + u'\n';
    for (const QString &id : plan.removed)
        out += u"  removed "_s + id + u'\n';
    out += u"  unchanged "_s + QString::number(plan.unchanged) + u", "_s + QString::number(plan.modelCount())
        + u" models after\n"_s;
    return out;
}

struct Endpoint {
    ModelSource source;
    QByteArray listing;
};

QList<Endpoint> endpoints()
{
    ModelSource home;
    home.id = u"1F0C2B6E-0000-4000-8000-000000000001"_s;
    home.providerID = u"home"_s;
    home.name = u"Home GPU"_s;
    home.baseURL = u"http://gpu.lan:8000/v1/"_s;
    home.apiKey = u"sk-home-2"_s;
    ModelSource lab;
    lab.id = u"1F0C2B6E-0000-4000-8000-000000000002"_s;
    lab.providerID = u"lab"_s;
    lab.name = u"Lab"_s;
    lab.baseURL = u"https://lab.example/v1"_s;
    return {{home, golden(u"listing-data.json"_s)}, {lab, golden(u"listing-array.json"_s)}};
}

QList<ModelSyncPlan> planAll(const QJsonObject &config)
{
    QList<ModelSyncPlan> plans;
    for (const Endpoint &endpoint : endpoints()) {
        const auto models = ModelListing::parse(endpoint.listing);
        if (!models) {
            ADD_FAILURE() << models.error().message().toStdString();
            continue;
        }
        plans.append(ModelCatalogSync::plan(endpoint.source, *models,
                                            ModelCatalogSync::providerBlock(config, endpoint.source.providerID)));
    }
    return plans;
}

TEST(ModelSyncGolden, ListingsToPlansToTheFileAndItsBackup)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"opencode/opencode.json"_s);
    QDir().mkpath(dir.filePath(u"opencode"_s));
    const QByteArray before = golden(u"opencode-before.json"_s);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(before);
    }

    const auto config = OpenCodeConfigFile::read(path);
    ASSERT_TRUE(config.ok()) << config.error().message().toStdString();
    const QList<ModelSyncPlan> plans = planAll(*config);
    QString rendered;
    for (const ModelSyncPlan &plan : plans)
        rendered += render(plan);
    EXPECT_EQ(rendered, QString::fromUtf8(golden(u"plans.txt"_s)));

    // The file is built from the plans' own block texts; it must read as if written whole.
    auto text = ModelCatalogSync::mergedText(plans, *config);
    ASSERT_TRUE(text.ok()) << text.error().message.toStdString();
    EXPECT_EQ(*text, OpenCodeConfigFile::serialize(ModelCatalogSync::merge(plans, *config)).valueOr({}));
    const auto written = OpenCodeConfigFile::writeText(std::move(*text), path);
    ASSERT_TRUE(written.ok()) << written.error().message.toStdString();
    EXPECT_EQ(contents(path), golden(u"opencode-after.json"_s));
    ASSERT_TRUE(written->has_value());
    EXPECT_EQ(contents(**written), before);

    // What was written is what the plans said would be.
    const auto after = OpenCodeConfigFile::read(path);
    ASSERT_TRUE(after.ok());
    for (const ModelSyncPlan &plan : plans) {
        const auto block = ModelCatalogSync::providerBlock(*after, plan.providerID);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(OpenCodeConfigFile::serialize(*block).valueOr({}), plan.after);
    }

    // The next check finds nothing to do.
    for (const ModelSyncPlan &plan : planAll(*after)) {
        SCOPED_TRACE(plan.providerID.toStdString());
        EXPECT_TRUE(plan.isEmpty()) << render(plan).toStdString();
    }
}

} // namespace
} // namespace kestrel
