#include "kit/rules/wildcard.h"

#include <QList>

#include <vector>

namespace kestrel {

namespace {

bool isLineBreak(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

} // namespace

bool wildcardMatches(QStringView pattern, QStringView text)
{
    // Walks every pattern position the text so far can reach, so the cost stays
    // pattern length times text length even for patterns full of stars.
    const QList<uint> p = pattern.toUcs4();
    const QList<uint> t = text.toUcs4();
    const qsizetype m = p.size();
    std::vector<char> reach(size_t(m) + 1, 0);
    std::vector<char> next(size_t(m) + 1, 0);
    auto closeOverStars = [&](std::vector<char> &states) {
        for (qsizetype i = 0; i < m; ++i) {
            if (states[size_t(i)] && p[i] == '*')
                states[size_t(i) + 1] = 1;
        }
    };
    reach[0] = 1;
    closeOverStars(reach);
    for (const uint c : t) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (qsizetype i = 0; i < m; ++i) {
            if (!reach[size_t(i)])
                continue;
            const uint q = p[i];
            if (q == '*') {
                if (!isLineBreak(c)) {
                    next[size_t(i)] = 1;
                    any = true;
                }
            } else if (q == '?' ? !isLineBreak(c) : q == c) {
                next[size_t(i) + 1] = 1;
                any = true;
            }
        }
        if (!any)
            return false;
        closeOverStars(next);
        reach.swap(next);
    }
    return reach[size_t(m)] != 0;
}

} // namespace kestrel
