#include "desktop/files/webfileview.h"

#include "desktop/files/webpreview.h"

#include <QDesktopServices>
#include <QEvent>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <utility>

namespace kestrel {
namespace {

class PreviewPage : public QWebEnginePage {
public:
    PreviewPage(QWebEngineProfile *profile, WebFileView *owner) : QWebEnginePage(profile, owner), m_owner(owner) {}

    // The next main-frame navigation is the page the view loads itself.
    void expectOwnLoad() { m_ownLoad = true; }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        WebPreview::Navigation kind = WebPreview::Navigation::other;
        if (type == NavigationTypeLinkClicked) {
            kind = WebPreview::Navigation::linkClick;
            if (WebPreview::handedToSystem(url) && m_owner->openExternally)
                m_owner->openExternally(url);
        } else if (m_ownLoad && isMainFrame && type == NavigationTypeTyped) {
            kind = WebPreview::Navigation::ownPage;
            m_ownLoad = false;
        }
        return WebPreview::navigationAllowed(kind, isMainFrame);
    }

    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int, const QString &) override {}

private:
    WebFileView *m_owner;
    bool m_ownLoad = false;
};

} // namespace

WebFileView::WebFileView(QWidget *parent)
    : QWidget(parent), openExternally([](const QUrl &url) { QDesktopServices::openUrl(url); }),
      m_profile(new QWebEngineProfile(this)), m_interceptor(new WebPreview::Interceptor(this)),
      m_view(new QWebEngineView), m_page(nullptr)
{
    // Off the record: no cookie, cache or storage outlives the view.
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    m_profile->setUrlRequestInterceptor(m_interceptor);
    QWebEngineSettings *settings = m_profile->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    auto *page = new PreviewPage(m_profile, this);
    m_page = page;
    // Opaque: a transparent page shows black once the engine composites through OpenGL.
    page->setBackgroundColor(palette().color(QPalette::Base));
    m_view->setPage(page);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    connect(m_view, &QWebEngineView::loadFinished, this, [this](bool ok) {
        const bool own = std::exchange(m_loading, false);
        if (own && !ok && !m_unavailable) {
            showUnavailable();
            return;
        }
        Q_EMIT loaded(ok);
    });
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status) {
                if (status != QWebEnginePage::NormalTerminationStatus && !m_unavailable)
                    showUnavailable();
            });
}

WebFileView::~WebFileView()
{
    // The page goes before the profile it was made with.
    delete m_view;
    delete m_page;
}

void WebFileView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The page's background follows the pane's, light or dark.
    if (event->type() == QEvent::PaletteChange)
        m_page->setBackgroundColor(palette().color(QPalette::Base));
}

void WebFileView::load(const QString &html)
{
    if (m_shown == html)
        return;
    m_shown = html;
    m_unavailable = false;
    // The engine takes a page as a percent-encoded data: address, and refuses one over its
    // address limit of 2 MiB (what is left of it beside the address's head).
    constexpr qsizetype addressLimit = 2 * 1024 * 1024 - 64;
    if (html.size() * 3 > addressLimit && html.toUtf8().toPercentEncoding().size() > addressLimit) {
        showUnavailable();
        return;
    }
    m_loading = true;
    static_cast<PreviewPage *>(m_page)->expectOwnLoad();
    // No base address: a relative reference names nothing.
    m_view->setHtml(html, QUrl());
}

void WebFileView::showUnavailable()
{
    m_unavailable = true;
    m_loading = false;
    static_cast<PreviewPage *>(m_page)->expectOwnLoad();
    m_view->setHtml(unavailablePage, QUrl());
}

} // namespace kestrel
