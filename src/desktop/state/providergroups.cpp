/*
 * Splits a flat model list by provider and then puts it in display order. The hash from
 * modelsByProvider() has no dependable key order, so sortedProviderGroups() sets the order at both
 * levels with textLess().
 */
#include "desktop/state/providergroups.h"

#include <algorithm>

namespace kestrel {
namespace {

// Texts compared by their Unicode scalars after canonical normalisation.
bool textLess(const QString &a, const QString &b)
{
    // Normalising makes a precomposed letter equal to its base plus combining accent. Comparing
    // UCS-4 avoids surrogates: in UTF-16, U+1F600 begins with 0xD83D and would sort before U+FF21.
    const QList<uint> left = a.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> right = b.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(left.cbegin(), left.cend(), right.cbegin(), right.cend());
}

} // namespace

QHash<QString, QList<AgentModel>> modelsByProvider(const QList<AgentModel> &models)
{
    QHash<QString, QList<AgentModel>> groups;
    for (const AgentModel &model : models)
        groups[model.provider].append(model);
    return groups;
}

QList<ProviderGroup> sortedProviderGroups(const QHash<QString, QList<AgentModel>> &groups)
{
    QList<ProviderGroup> sorted;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        // Copies the list, as the caller's hash is const and must keep its order.
        ProviderGroup group{it.key(), it.value()};
        std::stable_sort(group.models.begin(), group.models.end(),
                         [](const AgentModel &a, const AgentModel &b) { return textLess(a.name, b.name); });
        sorted.append(std::move(group));
    }
    std::sort(sorted.begin(), sorted.end(), [](const ProviderGroup &a, const ProviderGroup &b) { return textLess(a.provider, b.provider); });
    return sorted;
}

} // namespace kestrel
