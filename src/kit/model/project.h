#pragma once

#include "kit/core/date.h"
#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// A project folder a conversation can run in: one OpenCode knows ("known"), a folder
// the user added ("folder:<path>"), a discovered repository ("repo:<path>") or the
// built-in Chats project ("chats", the only one with `scratch`).
struct Project {
    QString id;
    QString worktree;
    std::optional<QString> name;
    std::optional<Date> updated;
    std::optional<bool> known;
    std::optional<bool> added;
    std::optional<bool> scratch;

    // The name when there is one (even empty), else the worktree's last folder.
    QString displayName() const;

    // The folder conversations outside any project run in: $XDG_DATA_HOME/Kestrel/Chats,
    // fixed at first use for the process. Computing it creates nothing; callers compare
    // directories with it verbatim.
    static const QString &chatsFolder();
    // The built-in Chats project. Makes sure its folder exists first; a folder that cannot
    // be made is logged and the project is returned all the same.
    static Project chats();

    // What a client is told when a project's folder is not there (removed, or never made).
    static QString missingFolderText(const QString &path);

    static constexpr auto fields()
    {
        return std::tuple{json::field("id", &Project::id),           json::field("worktree", &Project::worktree),
                          json::field("name", &Project::name),       json::field("updated", &Project::updated),
                          json::field("known", &Project::known),     json::field("added", &Project::added),
                          json::field("scratch", &Project::scratch)};
    }
    bool operator==(const Project &) const = default;
};

inline size_t qHash(const Project &p, size_t seed = 0) noexcept { return hashing::hashRecord(p, seed); }

} // namespace kestrel
