#pragma once

#include <QChar>

namespace kestrel {

// A character that ends a line on its own: LF, VT, FF, CR, NEL, LINE and PARAGRAPH SEPARATOR.
constexpr bool isLineBreak(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

inline bool isLineBreak(QChar c) { return isLineBreak(char32_t(c.unicode())); }

// White space within a line: a tab or any space separator (a line break is not blank).
inline bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

} // namespace kestrel
