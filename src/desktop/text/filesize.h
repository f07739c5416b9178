#pragma once

#include <QString>

namespace kestrel {

// A file's size as the desktop writes it everywhere: decimal units, whole kilobytes, one
// decimal place for megabytes and two beyond, trailing zeros dropped ("999 bytes", "2 KB",
// "1.5 MB", "1.23 GB"). Zero reads "Zero KB"; a negative size counts as zero.
QString fileSizeText(qint64 bytes);

} // namespace kestrel
