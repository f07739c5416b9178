#pragma once

#include "desktop/text/inlinetext.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrel {

// Turns mentions of one project's files in the agent's text into in-app links, and reads
// them back when clicked. Only indexed files are linked; a name that several indexed
// files end with stays plain. Never changes after construction, so it may be built on a
// worker thread and then shared.
class FileLinks {
public:
    struct Target {
        QString path; // relative to the project folder
        std::optional<int> line;
        bool operator==(const Target &) const = default;
    };

    static constexpr QStringView scheme = u"kestrelapp-file";

    FileLinks(QString root, const QStringList &paths);
    virtual ~FileLinks() = default;

    const QString &root() const { return m_root; }

    // A mention (possibly wrapped in quotes, brackets or backticks, with a line suffix
    // such as ":12" or "#L7-L9") to the indexed file it names.
    std::optional<Target> resolve(QStringView token) const;
    // The runs with every resolvable file mention carrying its file link; links the text
    // wrote itself stay as they are.
    InlineText linkify(const InlineText &runs) const;
    // The file link of any clicked URL that leads to a project file: an in-app link, a
    // "file" URL under the project folder or a relative link naming an indexed file.
    std::optional<Target> target(const QString &url) const;

    // The in-app URL of a target: kestrelapp-file://file/<path>[?line=N].
    static std::optional<QString> link(const Target &target);
    // The target of an in-app URL; nothing for anything else.
    static std::optional<Target> parseLink(const QString &url);

private:
    QString m_root;
    QSet<QString> m_paths;
    // Proper trailing sub-paths to the one indexed path ending with them; nothing when
    // several do.
    QHash<QString, std::optional<QString>> m_suffixes;
};

} // namespace kestrel
