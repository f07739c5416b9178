/*
 * Works out the transcript's structure from plain data: an identity for each part, the gaps
 * between parts, the sections that follow them and where to scroll. The functions keep no state,
 * so equal input gives equal answers. scrollTarget() relies on rowIDs() for the last part's
 * identity, so the two agree on its name.
 */
#include "desktop/conversation/transcriptlayout.h"

#include <QSet>

namespace kestrel::TranscriptLayout {

QStringList rowIDs(const QList<TurnPart> &rows)
{
    QStringList out;
    out.reserve(rows.size());
    QSet<QString> used;
    used.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const std::optional<QString> &id = rows[i].id;
        QString chosen;
        // The first part to use an id keeps it. Ids a, none, a give a, row-1, row-2; if an earlier
        // part is already called row-1, the second becomes row-1 with an apostrophe.
        if (id && !used.contains(*id)) {
            chosen = *id;
        } else {
            // A part's own id may look like a made-up one; identities must never be shared.
            chosen = QStringLiteral("row-") + QString::number(i);
            while (used.contains(chosen))
                chosen += u'\'';
        }
        used.insert(chosen);
        out.append(chosen);
    }
    return out;
}

Gap gapAbove(const QList<TurnPart> &rows, qsizetype index)
{
    if (index <= 0 || index >= rows.size())
        return Gap::none;
    // A prompt gets the wide gap on both sides, above it and below it.
    if (rows[index].type == u"user" || rows[index - 1].type == u"user")
        return Gap::betweenTurns;
    return Gap::betweenParts;
}

bool reasoningActive(const QList<TurnPart> &rows, qsizetype index, bool running)
{
    return running && index == rows.size() - 1;
}

QList<Section> sections(const Inputs &in)
{
    QList<Section> out;
    if (!in.todos.isEmpty())
        out.append(Section::todos);
    if (!in.diffs.isEmpty())
        out.append(Section::changes);
    if (in.error)
        out.append(Section::error);
    if (!in.backgroundWork.isEmpty())
        out.append(Section::background);
    if (in.loading && in.rows.isEmpty())
        out.append(Section::loading);
    // Working and usage exclude each other: a running turn gets the working line even when usage
    // is known, and a finished one shows usage only if it has rows.
    if (in.running)
        out.append(Section::working);
    else if (in.usage && !in.rows.isEmpty())
        out.append(Section::usage);
    return out;
}

std::optional<QString> scrollTarget(const Inputs &in)
{
    if (in.running)
        return workingID;
    if (!in.backgroundWork.isEmpty())
        return backgroundID;
    if (in.rows.isEmpty())
        return std::nullopt;
    // Rows aren't empty here and rowIDs() returns one id per row, so there is a last one.
    return rowIDs(in.rows).constLast();
}

} // namespace kestrel::TranscriptLayout
