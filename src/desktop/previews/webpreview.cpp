#include "desktop/files/webpreview.h"

namespace kestrel::WebPreview {

bool blocksFetch(QWebEngineUrlRequestInfo::ResourceType type, const QUrl &url)
{
    return type != QWebEngineUrlRequestInfo::ResourceTypeMainFrame && url.scheme() != u"data";
}

bool navigationAllowed(Navigation kind, bool mainFrame)
{
    return kind == Navigation::ownPage && mainFrame;
}

bool handedToSystem(const QUrl &url)
{
    const QString scheme = url.scheme();
    return scheme == u"http" || scheme == u"https" || scheme == u"mailto";
}

void Interceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    if (blocksFetch(info.resourceType(), info.requestUrl()))
        info.block(true);
}

} // namespace kestrel::WebPreview
