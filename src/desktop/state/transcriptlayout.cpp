/*
 * Computes the transcript's geometry, prompt text, row identities, spacing, sections and scroll
 * target from plain values, without touching any view. Only RowIdentities carries state, the set
 * of ids already given out. rowIDs() and scrollTarget() both go through it, so a scroll target is
 * the same id the row itself was given.
 */
#include "desktop/state/transcriptlayout.h"

#include <QSet>

#include <algorithm>

namespace kestrel::TranscriptLayout {

Span column(int outerWidth)
{
    // For an outer width of 701 this gives 640 - 32 = 608, with 47 to the left and 46 to the
    // right. Widths below two gutters give 0, not a negative width.
    const int width = std::max(0, std::min(outerWidth, columnWidth) - 2 * gutter);
    // An odd pixel goes to the left, as the layouts that centre the cards give it.
    return {(outerWidth - width + 1) / 2, width};
}

UserPrompt userPrompt(const QString &text)
{
    const QString paragraph = QStringLiteral("\n\n") + attachmentMark;
    // names is where the file names start, or -1 without a mark; body is the length of the written
    // text, 0 when the prompt is only files.
    qsizetype names = -1;
    qsizetype body = 0;
    if (text.startsWith(attachmentMark)) {
        names = attachmentMark.size();
    } else {
        const qsizetype at = text.lastIndexOf(paragraph);
        if (at >= 0) {
            names = at + paragraph.size();
            body = at;
        }
    }
    // Only a last line of names counts; a mark inside what the person wrote stays text.
    if (names < 0 || text.indexOf(u'\n', names) >= 0)
        return {text, std::nullopt};
    return {text.left(body), text.mid(names)};
}

QString RowIdentities::add(const std::optional<QString> &id, qsizetype index)
{
    QString chosen;
    // Ids "a", "a" at indexes 0 and 1 become "a" and "row-1"; if "row-1" was already taken, the
    // second becomes "row-1'".
    if (id && !m_used.contains(*id)) {
        chosen = *id;
    } else {
        // A part's own id may look like a made-up one; identities must never be shared.
        chosen = QStringLiteral("row-") + QString::number(index);
        while (m_used.contains(chosen))
            chosen += u'\'';
    }
    m_used.insert(chosen);
    return chosen;
}

QStringList rowIDs(const QList<TurnPart> &rows)
{
    QStringList out;
    out.reserve(rows.size());
    RowIdentities ids;
    for (qsizetype i = 0; i < rows.size(); ++i)
        out.append(ids.add(rows[i].id, i));
    return out;
}

Gap gapAbove(const QList<TurnPart> &rows, qsizetype index)
{
    // The first row has nothing above it, and an index outside the list gets no gap either.
    if (index <= 0 || index >= rows.size())
        return Gap::none;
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
    // Shown only while there are no rows; a reload over existing rows adds no loading section.
    if (in.loading && in.rows.isEmpty())
        out.append(Section::loading);
    // Working and usage exclude each other, so usage waits until the turn has ended.
    if (in.running)
        out.append(Section::working);
    else if (in.usage && !in.rows.isEmpty())
        out.append(Section::usage);
    return out;
}

std::optional<QString> scrollTarget(const Inputs &in)
{
    // Working comes first because sections() puts it last, below any background section.
    if (in.running)
        return workingID;
    if (!in.backgroundWork.isEmpty())
        return backgroundID;
    if (in.rows.isEmpty())
        return std::nullopt;
    // The last id depends on the rows before it, since a repeated id is replaced, so all of them
    // are worked out.
    return rowIDs(in.rows).constLast();
}

} // namespace kestrel::TranscriptLayout
