#pragma once

#include <QList>
#include <QString>
#include <QStringView>

namespace kestrel {

// User-perceived characters (extended grapheme clusters), which is what "characters"
// means wherever a length is shown to or limited for a user.
qsizetype graphemeCount(QStringView text);

// The first `count` user-perceived characters of `text` (all of it when it has fewer).
QStringView graphemePrefix(QStringView text, qsizetype count);

// Every user-perceived character of `text`, in order, as views into it.
QList<QStringView> graphemeSplit(QStringView text);

} // namespace kestrel
