#include "kit/rules/wildcard.h"

#include "kit/core/characters.h"

#include <QList>

#include <vector>

namespace kestrel {

bool wildcardMatches(QStringView pattern, QStringView text)
{
    // Runs the pattern as a set of positions reached so far. Only live positions are
    // visited, so a pattern with few stars costs about the length of the text, and no
    // pattern costs more than pattern length times text length.
    const QList<uint> p = pattern.toUcs4();
    const qsizetype m = p.size();
    std::vector<qsizetype> live;
    std::vector<qsizetype> next;
    std::vector<qsizetype> seenAt(size_t(m) + 1, -1); // the step that last added a position

    auto add = [&](std::vector<qsizetype> &states, qsizetype state, qsizetype step) {
        // A star may also match nothing, so reaching it reaches what follows it.
        while (true) {
            if (seenAt[size_t(state)] == step)
                return;
            seenAt[size_t(state)] = step;
            states.push_back(state);
            if (state == m || p[state] != '*')
                return;
            ++state;
        }
    };

    qsizetype step = 0;
    add(live, 0, step);
    for (const uint c : text.toUcs4()) {
        ++step;
        next.clear();
        for (const qsizetype state : live) {
            if (state == m)
                continue;
            const uint q = p[state];
            if (q == '*') {
                if (!isLineBreak(c))
                    add(next, state, step);
            } else if (q == '?' ? !isLineBreak(c) : q == c) {
                add(next, state + 1, step);
            }
        }
        if (next.empty())
            return false;
        live.swap(next);
    }
    for (const qsizetype state : live) {
        if (state == m)
            return true;
    }
    return false;
}

} // namespace kestrel
