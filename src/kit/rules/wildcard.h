#pragma once

#include <QStringView>

namespace kestrel {

// Whether a permission pattern covers the whole of a text: "*" stands for any run of
// characters and "?" for one, everything else is literal and case-sensitive. Neither
// wildcard crosses a line break, so a one-line grant never covers a multi-line command.
bool wildcardMatches(QStringView pattern, QStringView text);

} // namespace kestrel
