/*
 * Holds the preview's rules for requests and links: only a main-frame request passes the
 * interceptor, and only the view's own page may navigate, in the main frame.
 */
#include "desktop/files/webpreview.h"

namespace kestrel::WebPreview {

bool blocksFetch(QWebEngineUrlRequestInfo::ResourceType type)
{
    return type != QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
}

bool navigationAllowed(Navigation kind, bool mainFrame)
{
    return kind == Navigation::ownPage && mainFrame;
}

bool handedToSystem(const QUrl &url)
{
    // QUrl keeps schemes in lower case, so "HTTPS:" matches too; file and other schemes are
    // refused.
    const QString scheme = url.scheme();
    return scheme == u"http" || scheme == u"https" || scheme == u"mailto";
}

void Interceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    if (blocksFetch(info.resourceType()))
        info.block(true);
}

} // namespace kestrel::WebPreview
