#include "desktop/text/diffmodel.h"

#include <QRegularExpression>

namespace kestrel::DiffModel {
namespace {

using namespace Qt::StringLiterals;

struct Counts {
    int oldStart = 0, oldCount = 1, newStart = 0, newCount = 1;
    bool known = false; // the header gave the counts
};

Counts readHeader(QStringView header)
{
    static const QRegularExpression pattern(uR"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)"_s);
    const QRegularExpressionMatch match = pattern.match(header);
    Counts counts;
    if (!match.hasMatch())
        return counts;
    bool ok[4] = {true, true, true, true};
    counts.oldStart = match.capturedView(1).toInt(&ok[0]);
    counts.oldCount = match.hasCaptured(2) ? match.capturedView(2).toInt(&ok[1]) : 1;
    counts.newStart = match.capturedView(3).toInt(&ok[2]);
    counts.newCount = match.hasCaptured(4) ? match.capturedView(4).toInt(&ok[3]) : 1;
    counts.known = ok[0] && ok[1] && ok[2] && ok[3];
    if (!counts.known)
        counts = Counts{};
    return counts;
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

} // namespace

QList<Hunk> parse(QStringView patch)
{
    QList<Hunk> hunks;
    Counts counts;
    int oldLeft = 0, newLeft = 0, oldNumber = 0, newNumber = 0;
    bool inHunk = false;
    QList<QStringView> lines = patch.split(u'\n');
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast(); // the patch's final line break
    for (QStringView line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.startsWith(u"@@")) {
            counts = readHeader(line);
            hunks.append({line.toString(), {}, {}});
            oldNumber = counts.oldStart;
            newNumber = counts.newStart;
            oldLeft = counts.oldCount;
            newLeft = counts.newCount;
            inHunk = true;
            continue;
        }
        if (!inHunk)
            continue;
        // A header that gave its counts ends the hunk once they are read; what follows (the
        // next file's header, a mail signature) is not a change.
        if (counts.known && oldLeft <= 0 && newLeft <= 0) {
            inHunk = false;
            continue;
        }
        const QChar marker = line.isEmpty() ? u' ' : line.front();
        const QString text = line.isEmpty() ? QString() : line.mid(1).toString();
        QList<Line> &lines = hunks.back().lines;
        if (marker == u' ') {
            lines.append({Line::Kind::context, text, oldNumber++, newNumber++});
            --oldLeft;
            --newLeft;
        } else if (marker == u'-') {
            lines.append({Line::Kind::deletion, text, oldNumber++, std::nullopt});
            --oldLeft;
        } else if (marker == u'+') {
            lines.append({Line::Kind::addition, text, std::nullopt, newNumber++});
            --newLeft;
        } else if (marker != u'\\') {
            inHunk = false; // anything else ends a hunk whose header gave no counts
        }
    }
    for (Hunk &hunk : hunks)
        hunk.rows = pairRows(hunk.lines);
    return hunks;
}

} // namespace kestrel::DiffModel
