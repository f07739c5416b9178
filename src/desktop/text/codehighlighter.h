#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

class QObject;

#include <optional>

namespace kestrel {

// Source text in syntax colours, done by highlight.js (Debian's libjs-highlight.js) in a hidden
// web page, one job at a time; the main thread never waits for it.
// The styled text is the input's own characters with colour runs over them: highlight.js's
// markup is read, never shown, so the code can never become markup.
namespace CodeHighlighter {

// File texts longer than this, in UTF-8 bytes, are not highlighted.
inline constexpr qsizetype byteLimit = 300000;

struct Run {
    int start = 0;
    int length = 0;
    QColor color;
    bool bold = false;
    bool italic = false;
    bool operator==(const Run &) const = default;
};

struct Styled {
    QString text;
    QColor foreground; // the theme's text colour, where no run says otherwise
    QList<Run> runs;   // in order, not overlapping
};

// The language id of a file name, path or hint, from the fixed table; none for anything else.
std::optional<QString> language(const QString &nameOrPath);

// A whole file: none without a language or over `byteLimit`. With an `owner`, a job that has not
// started yet gives none once a newer job of that owner comes or the owner is gone.
QCoro::Task<std::optional<Styled>> highlightFile(QString text, std::optional<QString> language, bool dark,
                                                 const QObject *owner = nullptr);
// A short block, such as a tool's preview: none without a language.
QCoro::Task<std::optional<Styled>> highlight(QString code, std::optional<QString> language, bool dark,
                                             const QObject *owner = nullptr);

// The reading of highlight.js's markup into runs, with a theme's colours; none when the markup
// is not what highlight.js writes or its text differs from `source`.
std::optional<Styled> fromMarkup(const QString &markup, const QString &source, const QString &themeCss);

} // namespace CodeHighlighter

} // namespace kestrel
