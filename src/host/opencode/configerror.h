#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace kestrel {

// What OpenCode says when it cannot read its configuration, in one line a person can act on:
// "OpenCode can't read its configuration: <file> isn't valid JSON (line 2, column 26)." Its own
// account quotes the file, and the file holds the tool server's bearer token: none of it is
// passed on, only the file's path, the position and the names of the settings it refused.
namespace ConfigError {

// From an error answer ({"name": "ConfigJsonError", "data": {...}}); nothing for any other error.
std::optional<QString> fromAnswer(const QJsonObject &answer);

// OpenCode's output as it ends at start over a broken file, line by line: what may be logged
// of it (nothing of the quoted file) and, once known, the one-line account.
class OutputReader {
public:
    // The line as it may be logged, or nothing when it quotes the file.
    std::optional<QString> read(const QString &line);
    const std::optional<QString> &summary() const { return m_summary; }

private:
    bool m_quoting = false;
    bool m_errors = false;
    QString m_file;
    std::optional<QString> m_summary;
};

} // namespace ConfigError

} // namespace kestrel
