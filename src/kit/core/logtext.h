#pragma once

#include <QString>
#include <QStringView>

namespace kestrel {

// Text from a peer made safe to put into a log line: control and format characters, line
// and paragraph separators and lone surrogates each become "?", so the text cannot start a
// line of its own or hide what follows; longer text is cut to `maxCharacters` and ends in "…".
QString logText(QStringView text, qsizetype maxCharacters = 64);

// Whether text a person gave holds a C0 control character other than a tab, or DEL: such a
// character in a name or a word is damage, never meant.
bool holdsControlCharacter(QStringView text);

} // namespace kestrel
