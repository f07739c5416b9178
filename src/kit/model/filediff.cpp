/*
 * Totals line counts over the changed files: counts of 3, absent and 4 give 7, and an empty list
 * gives 0.
 */
#include "kit/model/filediff.h"

#include "kit/core/saturating.h"

namespace kestrel {

qint64 WorkingChanges::additions() const
{
    qint64 sum = 0;
    for (const FileDiff &f : files)
        sum = saturatingAdd(sum, f.additions.value_or(0));
    return sum;
}

qint64 WorkingChanges::deletions() const
{
    qint64 sum = 0;
    for (const FileDiff &f : files)
        sum = saturatingAdd(sum, f.deletions.value_or(0));
    return sum;
}

} // namespace kestrel
