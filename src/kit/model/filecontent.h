#pragma once

#include "kit/core/json.h"
#include "kit/model/filekind.h"

namespace kestrel {

// One file as read for a client: `text` when read as text, `data` when read as media.
struct FileContent {
    QString path;
    qint64 size = 0;
    std::optional<QString> text;
    std::optional<QByteArray> data;
    std::optional<bool> truncated;
    std::optional<QString> version; // lower-case hex SHA-256 of the bytes read

    FileKind kind() const { return FileKind::of(path, text.has_value(), data.has_value()); }
    // Only whole text with a version may be edited, so a save can detect a change underneath.
    bool editable() const { return text && !truncated.value_or(false) && version; }

    static constexpr auto fields()
    {
        return std::tuple{json::field("path", &FileContent::path),           json::field("size", &FileContent::size),
                          json::field("text", &FileContent::text),           json::field("data", &FileContent::data),
                          json::field("truncated", &FileContent::truncated), json::field("version", &FileContent::version)};
    }
    bool operator==(const FileContent &) const = default;
};

} // namespace kestrel
