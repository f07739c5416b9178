/*
 * Handles untrusted text in two ways: one function rewrites it for a log line, the other only
 * tests it and changes nothing. The rewriting walks UTF-16 units but judges and counts whole code
 * points, so a surrogate pair is one character.
 */
#include "kit/core/logtext.h"

#include <algorithm>

namespace kestrel {

namespace {

bool isHidden(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

QString logText(QStringView text, qsizetype maxCharacters)
{
    QString out;
    out.reserve(std::min(text.size(), maxCharacters + 2));
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Tested before the next character is taken, so text of exactly the limit stays whole:
        // with a limit of 3, "abc" is unchanged and "abcd" becomes "abc…".
        if (count == maxCharacters) {
            out += u'\u2026';
            break;
        }
        ++count;
        const QChar unit = text[i];
        if (unit.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t c = QChar::surrogateToUcs4(unit, text[i + 1]);
            if (isHidden(c)) {
                out += u'?';
            } else {
                out += unit;
                out += text[i + 1];
            }
            // Steps over the low half, which would otherwise be seen as a lone surrogate.
            ++i;
            continue;
        }
        // A lone surrogate has the category of one and counts as hidden.
        out += isHidden(unit.unicode()) ? QChar(u'?') : unit;
    }
    return out;
}

bool holdsControlCharacter(QStringView text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return (c.unicode() < 0x20 && c != u'\t') || c.unicode() == 0x7f; });
}

} // namespace kestrel
