/*
 * Translates protocol kinds between their enums and their wire texts. Each enum has one table in
 * enumerator order, so an enumerator's value is its index: going to text is a plain array read,
 * while going from text uses a hash built from the same table on first use.
 */
#include "kit/wire/kinds.h"

#include <QHash>
#include <QString>

#include <array>
#include <utility>

namespace kestrel::Wire {
namespace {

using namespace Qt::Literals::StringLiterals;

// In the order of the enums, which the tests check.
constexpr std::array requestTexts{
    "status"_L1,          "projects"_L1,       "project.add"_L1,   "project.remove"_L1, "sessions"_L1,
    "session.rename"_L1,  "session.delete"_L1, "abort"_L1,         "agents"_L1,         "commands"_L1,
    "models"_L1,          "changes"_L1,        "mcp"_L1,           "mcp.list"_L1,       "mcp.save"_L1,
    "mcp.remove"_L1,      "mcp.defaults"_L1,   "mcp.restart"_L1,   "opencode.restart"_L1, "prompt"_L1,
    "watch"_L1,           "resume"_L1,         "permission"_L1,    "question"_L1,       "pending"_L1,
    "transcript"_L1,      "files"_L1,          "file"_L1,          "files.index"_L1,    "file.save"_L1,
    "file.watch"_L1,      "schedule.list"_L1,   "schedule.save"_L1,  "schedule.delete"_L1, "schedule.run"_L1,
};
// Names the last enumerator: 34 + 1 matches 35 texts. A kind added after scheduleRun must take its
// place here, or the check passes while text() reads past the table. Two swapped texts still
// compile.
static_assert(requestTexts.size() == std::size_t(RequestKind::scheduleRun) + 1);

constexpr std::array eventTexts{
    "challenge"_L1, "ready"_L1,   "failed"_L1,     "done"_L1,     "interrupted"_L1, "unknown"_L1, "status"_L1,
    "projects"_L1,  "sessions"_L1, "agents"_L1,    "commands"_L1, "changes"_L1,     "pending"_L1, "models"_L1,
    "mcp"_L1,       "transcript"_L1, "part"_L1,    "diff"_L1,     "usage"_L1,       "todos"_L1,   "background"_L1,
    "permission"_L1, "question"_L1, "idle"_L1,     "files"_L1,    "file"_L1,        "files.index"_L1,
    "schedules"_L1,
};
static_assert(eventTexts.size() == std::size_t(EventKind::schedules) + 1);

template <class Kind, std::size_t N>
QHash<QString, Kind> index(const std::array<QLatin1StringView, N> &texts)
{
    QHash<QString, Kind> out;
    // A text listed twice would keep only its later kind, since insert replaces the value.
    for (std::size_t i = 0; i < N; ++i)
        out.insert(QString(texts[i]), Kind(i));
    return out;
}

template <class Kind, std::size_t N>
std::optional<Kind> lookUp(const std::array<QLatin1StringView, N> &texts, QStringView text)
{
    // Built once per Kind, with thread-safe initialization, from the first call's table, so a Kind
    // must always come with the same table.
    static const QHash<QString, Kind> byText = index<Kind>(texts);
    const auto found = byText.constFind(text.toString());
    if (found == byText.cend())
        return std::nullopt;
    return *found;
}

} // namespace

// The index is unchecked, so the kind must be a declared enumerator; projectAdd is 2 and gives
// "project.add".
QLatin1StringView text(RequestKind kind) { return requestTexts[std::size_t(kind)]; }
QLatin1StringView text(EventKind kind) { return eventTexts[std::size_t(kind)]; }

std::optional<RequestKind> requestKind(QStringView text) { return lookUp<RequestKind>(requestTexts, text); }
std::optional<EventKind> eventKind(QStringView text) { return lookUp<EventKind>(eventTexts, text); }

} // namespace kestrel::Wire
