#include "kit/model/fileentry.h"

#include <QCollator>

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

} // namespace

bool FileEntry::directoriesFirst(const FileEntry &a, const FileEntry &b)
{
    if (a.directory != b.directory)
        return a.directory;
    // A collator is costly to build and not safe to share between threads.
    thread_local const QCollator collator = makeFinderCollator();
    return collator.compare(a.name, b.name) < 0;
}

} // namespace kestrel
