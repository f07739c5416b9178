#pragma once

#include "kit/model/backgroundjob.h"
#include "kit/model/filediff.h"
#include "kit/model/todoitem.h"
#include "kit/model/turnpart.h"
#include "kit/model/turnusage.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrel {

// What the transcript shows, decided apart from drawing: row identities, the rhythm between
// rows, the sections under them and where it scrolls.
namespace TranscriptLayout {

// The lengths at the standard text size, in points; views scale them with the body font.
inline constexpr int betweenParts = 12;
inline constexpr int betweenTurns = 40;
inline constexpr int gutter = 16;
inline constexpr int userInset = 48;
inline constexpr int columnWidth = 640;

// The column the transcript, the cards under it and the composer share: at most columnWidth
// wide less a gutter each side, centred in the whole width it is shown in (a scroll bar beside
// the transcript does not move it).
struct Span {
    int left = 0;
    int width = 0;
    bool operator==(const Span &) const = default;
};
Span column(int outerWidth);

inline const QString workingID = QStringLiteral("working");
inline const QString backgroundID = QStringLiteral("background");
inline const QString loadingText = QStringLiteral("Loading conversation");

// One id per row, all distinct: a row's own id the first time it is seen, else "row-<index>".
QStringList rowIDs(const QList<TurnPart> &rows);

// The same, one row at a time, for a transcript that grows at its end.
class RowIdentities {
public:
    QString add(const std::optional<QString> &id, qsizetype index);
    void clear() { m_used.clear(); }

private:
    QSet<QString> m_used;
};

// A prompt as its bubble shows it: what the person wrote, and apart from it the names of the
// files it carried (the line the controller adds after a paperclip), drawn behind a painted
// paperclip because fonts without the emoji show a box.
struct UserPrompt {
    QString text;
    std::optional<QString> attachments;
    bool operator==(const UserPrompt &) const = default;
};
UserPrompt userPrompt(const QString &text);
// What starts that line, after a blank line.
inline const QString attachmentMark = QStringLiteral("\U0001F4CE ");

enum class Gap { none, betweenParts, betweenTurns };
// The space above row `index`: a prompt is set off from what comes before and after it.
Gap gapAbove(const QList<TurnPart> &rows, qsizetype index);
// A reasoning row thinks live only while the turn runs and nothing came after it.
bool reasoningActive(const QList<TurnPart> &rows, qsizetype index, bool running);

// What the transcript is built from: the controller's published fields.
struct Inputs {
    QList<TurnPart> rows;
    QList<FileDiff> diffs;
    std::optional<QString> error;
    bool running = false;
    QList<TodoItem> todos;
    QList<BackgroundJob> backgroundWork;
    std::optional<TurnUsage> usage;
    bool loading = false;
};

enum class Section { todos, changes, error, background, loading, working, usage };
// The sections under the rows, in order, each only under its condition.
QList<Section> sections(const Inputs &in);

// Where a change of the row count, of `running` or of whether background work is empty
// scrolls to: "working", "background", the last row's id, or nowhere.
std::optional<QString> scrollTarget(const Inputs &in);

} // namespace TranscriptLayout

} // namespace kestrel
