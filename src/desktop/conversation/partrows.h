#pragma once

#include "kit/model/filediff.h"
#include "kit/model/turnpart.h"

#include <QString>

#include <optional>

namespace kestrel {

// What one agent part and the change summary show, apart from drawing.
namespace PartRows {

enum class Kind { text, subagent, tool, nothing };
// Prompts and reasoning never reach a part row: the transcript draws them itself.
Kind kindOf(const TurnPart &part);

enum class Status { done, failed, running };
Status toolStatus(const std::optional<QString> &status);

// "edit · main.c": the tool name, and the last non-empty piece of its file when it has one;
// "bash · make test": without a file, the first line of what the call is about.
struct ToolTitle {
    QString tool;
    std::optional<QString> fileName;
    std::optional<QString> subject;

    // The whole title as plain text.
    QString text() const;
};
ToolTitle toolTitle(const TurnPart &part);

inline const QString opensFileHint = QStringLiteral("Opens the file");
inline const QString changesHeading = QStringLiteral("Changes");

// One line of the change summary.
struct ChangeLine {
    QString path;
    QString added;   // "+12"
    QString removed; // "−0", with the minus sign
    bool opens;      // a link to the file: there is somewhere to open it, and it still exists
};
ChangeLine changeLine(const FileDiff &diff, bool canOpenFiles);

} // namespace PartRows

} // namespace kestrel
