#pragma once

#include "desktop/text/filelinks.h"

#include <QUrl>

namespace kestrel {

// What a click on a link in agent text does. The agent writes these links, so only a
// project file (a relative path without "..") opens in the app, and only web and mail
// addresses go to the system; anything else does nothing.
struct LinkAction {
    enum class Kind { openFile, openExternally, ignore };
    Kind kind = Kind::ignore;
    FileLinks::Target file; // openFile; its line is 1 or more, or none
    QUrl url; // openExternally

    static LinkAction forLink(const QString &href, const FileLinks *links);
    bool operator==(const LinkAction &) const = default;
};

} // namespace kestrel
