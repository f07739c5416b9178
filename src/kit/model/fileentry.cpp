#include "kit/model/fileentry.h"

#include <QCollator>

#include <algorithm>

namespace kestrel {
namespace {

QCollator makeFinderCollator()
{
    // The C locale would make QCollator compare code points and ignore numeric mode.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

const QCollator &finderCollator()
{
    // A collator is costly to build and not safe to share between threads.
    thread_local const QCollator collator = makeFinderCollator();
    return collator;
}

} // namespace

bool FileEntry::directoriesFirst(const FileEntry &a, const FileEntry &b)
{
    if (a.directory != b.directory)
        return a.directory;
    return finderCollator().compare(a.name, b.name) < 0;
}

void FileEntry::sortForListing(QList<FileEntry> &entries)
{
    // One sort key per name: comparing keys is far cheaper than asking the collator each time,
    // which matters for folders of thousands of entries.
    const QCollator &collator = finderCollator();
    std::vector<std::pair<QCollatorSortKey, qsizetype>> keys;
    keys.reserve(size_t(entries.size()));
    for (qsizetype i = 0; i < entries.size(); ++i)
        keys.emplace_back(collator.sortKey(entries[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto &a, const auto &b) {
        const bool aDir = entries[a.second].directory;
        const bool bDir = entries[b.second].directory;
        if (aDir != bDir)
            return aDir;
        return a.first.compare(b.first) < 0;
    });
    QList<FileEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto &key : keys)
        sorted.append(std::move(entries[key.second]));
    entries = std::move(sorted);
}

} // namespace kestrel
