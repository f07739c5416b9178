#pragma once

#include "kit/core/result.h"

#include <QString>
#include <QStringList>

namespace kestrel {

class Settings;

// The folders the user added to the project list by hand, kept under "projectFolders" as
// normalised absolute paths in the order they were added. Bound to the main thread.
class ProjectFolders {
public:
    struct FolderError {
        // homeFolder, systemFolder: folders that would open far more than one project to every
        // paired device.
        enum class Kind { missing, notAFolder, homeFolder, systemFolder };
        Kind kind = Kind::missing;
        QString path; // normalised

        QString message() const;
        Error toError() const { return Error{message()}; }
        bool operator==(const FolderError &) const = default;
    };

    static constexpr QLatin1StringView settingsKey{"projectFolders"};

    // `home` stands in for "~" and anchors relative paths.
    ProjectFolders(Settings &settings, QString home);

    // Over Settings::shared() and the user's home folder.
    static ProjectFolders &shared();

    // What is stored; a missing or unreadable value is an empty list.
    QStringList folders() const;

    // Trims the typed path, expands a leading "~", resolves "." and ".." and drops a trailing
    // slash (symbolic links stay), then stores it unless it is stored already. "/", the home
    // folder and the system folders are refused, also when reached through a link.
    Result<QString, FolderError> add(const QString &typed);
    // Drops every entry equal to the path exactly.
    void remove(const QString &path);

    // The normalised form add() stores.
    QString normalise(const QString &typed) const;

private:
    void store(const QStringList &folders);

    Settings &m_settings;
    QString m_home;
};

} // namespace kestrel
