/*
 * Works out what a transcript row and a change summary line say, without drawing anything. Each
 * function depends on its arguments alone, so the same part or diff gives the same result.
 */
#include "desktop/conversation/partrows.h"

namespace kestrel::PartRows {

Kind kindOf(const TurnPart &part)
{
    if (part.type == u"text")
        return Kind::text;
    if (part.type == u"tool")
        return part.isSubagent() ? Kind::subagent : Kind::tool;
    return Kind::nothing;
}

Status toolStatus(const std::optional<QString> &status)
{
    if (status == u"completed")
        return Status::done;
    if (status == u"error")
        return Status::failed;
    // A missing or unknown status counts as running, not as a failure.
    return Status::running;
}

QString ToolTitle::text() const
{
    if (fileName)
        return tool + QStringLiteral(" \u00B7 ") + *fileName;
    if (subject)
        return tool + QStringLiteral(" \u00B7 ") + *subject;
    return tool;
}

ToolTitle toolTitle(const TurnPart &part)
{
    ToolTitle title{part.tool.value_or(QStringLiteral("tool")), std::nullopt, std::nullopt};
    if (part.file) {
        // "src/app/main.c" gives "main.c", and a trailing slash is ignored. A path of slashes
        // alone leaves no pieces, so the title is tried instead.
        const QStringList pieces = part.file->split(u'/', Qt::SkipEmptyParts);
        if (!pieces.isEmpty())
            title.fileName = pieces.constLast();
    }
    if (!title.fileName && part.title) {
        // Trimming first skips leading blank lines: "\n make test\nmore" gives "make test".
        const QString line = part.title->trimmed().section(u'\n', 0, 0).trimmed();
        if (!line.isEmpty())
            title.subject = line;
    }
    return title;
}

ChangeLine changeLine(const FileDiff &diff, bool canOpenFiles)
{
    // Missing counts read as zero: 12 additions and no deletion count give "+12" and "−0". A diff
    // without a status can still be opened.
    return ChangeLine{diff.file, u'+' + QString::number(diff.additions.value_or(0)),
                      QStringLiteral("\u2212") + QString::number(diff.deletions.value_or(0)),
                      canOpenFiles && diff.status != u"deleted"};
}

} // namespace kestrel::PartRows
