/*
 * Decides what a clicked href does by trying it as a file link first and as a web or mail address
 * second; whatever passes neither test gets the default action, which does nothing.
 */
#include "desktop/text/linkaction.h"

namespace kestrel {
namespace {

bool insideProject(const QString &path)
{
    if (path.isEmpty() || path.startsWith(u'/') || path.startsWith(u'~') || path.contains(u'\\'))
        return false;
    // Whole segments are compared, so "a..b/c" passes while "src/../x" does not.
    const QStringList parts = path.split(u'/');
    return !parts.contains(QStringLiteral(".."));
}

} // namespace

LinkAction LinkAction::forLink(const QString &href, const FileLinks *links)
{
    std::optional<FileLinks::Target> target = FileLinks::parseLink(href);
    if (!target && links)
        target = links->target(href);
    if (target) {
        // A refused path ends here and is not tried as an address.
        if (!insideProject(target->path))
            return {};
        if (target->line && *target->line < 1)
            target->line.reset();
        return {Kind::openFile, *target, {}};
    }
    const QUrl url(href, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid())
        return {};
    const bool web = (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
    const bool mail = scheme == u"mailto" && !url.path().isEmpty();
    if (web || mail)
        return {Kind::openExternally, {}, url};
    return {};
}

} // namespace kestrel
