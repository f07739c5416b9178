#include "desktop/text/diffmodel.h"

#include <limits>

namespace kestrel::DiffModel {

using namespace Qt::StringLiterals;

namespace {

// A start near the largest number, followed by more lines, stays at the largest number
// rather than wrapping to a negative one.
qint64 next(qint64 number)
{
    return number == std::numeric_limits<qint64>::max() ? number : number + 1;
}

qint64 startOf(QStringView range)
{
    // "-12,5" or "+3": the number before the first comma; empty pieces are skipped, so ",,7" is 7.
    for (QStringView piece : range.mid(1).split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 value = piece.toLongLong(&ok);
        return ok ? value : 1;
    }
    return 1;
}

QList<SplitRow> pairRows(const QList<Line> &lines)
{
    QList<SplitRow> rows;
    QList<Line> deleted, added;
    const auto flush = [&] {
        for (qsizetype i = 0; i < std::max(deleted.size(), added.size()); ++i) {
            rows.append({i < deleted.size() ? std::optional(deleted[i]) : std::nullopt,
                         i < added.size() ? std::optional(added[i]) : std::nullopt});
        }
        deleted.clear();
        added.clear();
    };
    for (const Line &line : lines) {
        switch (line.kind) {
        case Line::Kind::context:
            flush();
            rows.append({line, line});
            break;
        case Line::Kind::deletion:
            // An addition is paired only with deletions that came before it.
            if (!added.isEmpty())
                flush();
            deleted.append(line);
            break;
        case Line::Kind::addition:
            added.append(line);
            break;
        }
    }
    flush();
    return rows;
}

// A range as git writes it: the count left out when it is one; an empty range starts at the line
// before it.
QString range(QChar marker, qint64 start, qint64 count)
{
    QString text = marker + QString::number(count == 0 && start > 0 ? start - 1 : start);
    if (count != 1)
        text += u',' + QString::number(count);
    return text;
}

} // namespace

QList<Hunk> trimContext(const QList<Hunk> &hunks, int context)
{
    QList<Hunk> trimmed;
    for (const Hunk &hunk : hunks) {
        const QList<Line> &lines = hunk.lines;
        const qsizetype n = lines.size();
        // Which lines stay: every change and the context lines at most `context` away from one.
        QList<bool> keep(n, false);
        qsizetype lastChange = -1;
        for (qsizetype i = 0; i < n; ++i) {
            if (lines[i].kind == Line::Kind::context)
                continue;
            for (qsizetype j = std::max(lastChange + 1, i - context); j <= i; ++j)
                keep[j] = true;
            for (qsizetype j = i + 1; j < n && j <= i + context; ++j)
                keep[j] = true;
            lastChange = i;
        }
        if (lastChange < 0 || !keep.contains(false)) {
            trimmed.append(hunk);
            continue;
        }
        auto [oldNumber, newNumber] = starts(hunk.header);
        for (qsizetype i = 0; i < n;) {
            if (!keep[i]) {
                if (lines[i].oldNumber)
                    oldNumber = next(oldNumber);
                if (lines[i].newNumber)
                    newNumber = next(newNumber);
                ++i;
                continue;
            }
            Hunk piece;
            qint64 oldCount = 0, newCount = 0;
            const qint64 oldStart = oldNumber, newStart = newNumber;
            for (; i < n && keep[i]; ++i) {
                piece.lines.append(lines[i]);
                if (lines[i].oldNumber) {
                    ++oldCount;
                    oldNumber = next(oldNumber);
                }
                if (lines[i].newNumber) {
                    ++newCount;
                    newNumber = next(newNumber);
                }
            }
            piece.header = u"@@ "_s + range(u'-', oldStart, oldCount) + u' ' + range(u'+', newStart, newCount) + u" @@"_s;
            piece.rows = pairRows(piece.lines);
            trimmed.append(std::move(piece));
        }
    }
    return trimmed;
}

std::pair<qint64, qint64> starts(QStringView header)
{
    qint64 oldStart = 1, newStart = 1;
    const QList<QStringView> tokens = header.split(u' ', Qt::SkipEmptyParts);
    // The section text after the closing "@@" may hold "-" or "+" words of its own.
    for (qsizetype i = 1; i < tokens.size() && tokens[i] != u"@@"; ++i) {
        if (tokens[i].startsWith(u'-'))
            oldStart = startOf(tokens[i]);
        else if (tokens[i].startsWith(u'+'))
            newStart = startOf(tokens[i]);
    }
    return {oldStart, newStart};
}

QList<Hunk> parse(QStringView patch)
{
    QList<Hunk> hunks;
    qint64 oldNumber = 0, newNumber = 0;
    QList<QStringView> lines = patch.split(u'\n');
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast(); // the piece after the final line feed is no line
    for (QStringView line : lines) {
        if (line.startsWith(u"@@")) {
            hunks.append({line.toString(), {}, {}});
            std::tie(oldNumber, newNumber) = starts(line);
            continue;
        }
        if (hunks.isEmpty())
            continue;
        QList<Line> &hunkLines = hunks.back().lines;
        const QString text = line.mid(1).toString();
        const QChar marker = line.isEmpty() ? QChar() : line.front();
        if (marker == u'-') {
            hunkLines.append({Line::Kind::deletion, text, oldNumber, std::nullopt});
            oldNumber = next(oldNumber);
        } else if (marker == u'+') {
            hunkLines.append({Line::Kind::addition, text, std::nullopt, newNumber});
            newNumber = next(newNumber);
        } else if (marker != u'\\') {
            hunkLines.append({Line::Kind::context, text, oldNumber, newNumber});
            oldNumber = next(oldNumber);
            newNumber = next(newNumber);
        }
    }
    for (Hunk &hunk : hunks)
        hunk.rows = pairRows(hunk.lines);
    return hunks;
}

} // namespace kestrel::DiffModel
