#pragma once

#include <QString>
#include <QStringView>

namespace kestrel {

// Text from a peer made safe to put into a log line: control and format characters, line
// and paragraph separators and lone surrogates each become "?", so the text cannot start a
// line of its own or hide what follows; longer text is cut to `maxCharacters` and ends in "…".
QString logText(QStringView text, qsizetype maxCharacters = 64);

} // namespace kestrel
