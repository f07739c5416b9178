/*
 * Decides what a web preview may load and where it may navigate, and supplies two scripts for its
 * pages. Interceptor applies blocksFetch() to the requests it is given. The navigation checks only
 * answer yes or no; acting on the answer is left to their caller.
 */
#include "desktop/previews/webpreview.h"

namespace kestrel::WebPreview {

bool blocksFetch(QWebEngineUrlRequestInfo::ResourceType type, const QUrl &url)
{
    // A frame inside the page is not a main frame, so its https address is blocked, while a main
    // frame passes whatever its scheme.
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

QString darkSchemeScript()
{
    // A page counts as unstyled while its computed styles are the initial ones, black on
    // transparent. The sheet goes in first, so page rules of equal weight come later and win.
    return QStringLiteral(
        "(function () {"
        "  var root = document.documentElement;"
        "  if (!root) return;"
        "  var own = function (element) {"
        "    if (!element) return false;"
        "    var style = getComputedStyle(element);"
        "    return style.color !== 'rgb(0, 0, 0)' || style.backgroundColor !== 'rgba(0, 0, 0, 0)'"
        "        || style.backgroundImage !== 'none';"
        "  };"
        "  if (getComputedStyle(root).colorScheme !== 'normal' || own(root) || own(document.body)) return;"
        "  var sheet = document.createElement('style');"
        "  sheet.textContent = ':where(:root){color-scheme:dark}:where(svg:not([fill])){fill:currentColor}';"
        "  var head = document.head || root;"
        "  head.insertBefore(sheet, head.firstChild);"
        "})();");
}

QString noBlobsScript()
{
    // Neither writable nor configurable, so a page's script cannot put the original function back.
    return QStringLiteral(
        "(function () {"
        "  var refuse = function () { throw new DOMException('Blob addresses are blocked', 'SecurityError'); };"
        "  Object.defineProperty(URL, 'createObjectURL', {value: refuse, writable: false, configurable: false});"
        "})();");
}

void Interceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    if (blocksFetch(info.resourceType(), info.requestUrl()))
        info.block(true);
}

} // namespace kestrel::WebPreview
