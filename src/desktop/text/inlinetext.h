#pragma once

#include <QList>
#include <QString>
#include <QStringView>

namespace kestrel {

// One stretch of inline text with the same look. `link` is empty for text that links nowhere.
struct InlineRun {
    QString text;
    bool emphasis = false;
    bool strong = false;
    bool strikethrough = false;
    bool code = false;
    QString link;

    bool sameLook(const InlineRun &other) const
    {
        return emphasis == other.emphasis && strong == other.strong && strikethrough == other.strikethrough
            && code == other.code && link == other.link;
    }
    bool operator==(const InlineRun &) const = default;
};

// Inline text as maximal runs: no two neighbours look the same.
using InlineText = QList<InlineRun>;

namespace InlineMarkdown {

// Emphasis (* and _), strong emphasis (** and __), strikethrough (~ and ~~), code spans,
// links ([text](destination "title") and <scheme:...>) and backslash escapes; everything
// else, whitespace included, stays as written.
InlineText parse(QStringView text);

// Appends a run, merging it into the last one when both look the same.
void append(InlineText &runs, InlineRun run);

QString plainText(const InlineText &runs);

} // namespace InlineMarkdown
} // namespace kestrel
