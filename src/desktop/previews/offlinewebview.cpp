#include "desktop/previews/offlinewebview.h"

#include "desktop/previews/webpreview.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QStackedLayout>
#include <QGuiApplication>
#include <QWindow>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <utility>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// A script of ours the page runs, in every frame.
QWebEngineScript script(const QString &name, QWebEngineScript::InjectionPoint when, quint32 world, const QString &source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(when);
    script.setWorldId(world);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(source);
    return script;
}

class PreviewPage : public QWebEnginePage {
public:
    PreviewPage(QWebEngineProfile *profile, OfflineWebView *owner) : QWebEnginePage(profile, owner), m_owner(owner) {}

    // The next main-frame navigation is the page the view loads itself.
    void expectOwnLoad() { m_ownLoad = true; }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        WebPreview::Navigation kind = WebPreview::Navigation::other;
        if (type == NavigationTypeLinkClicked) {
            kind = WebPreview::Navigation::linkClick;
            // The engine also calls a script's own move of the page a link: only one the user
            // just clicked or pressed Enter on goes to the system.
            if (WebPreview::handedToSystem(url) && m_owner->userActedLately() && m_owner->openExternally)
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
    OfflineWebView *m_owner;
    bool m_ownLoad = false;
};

// The page's window is a top-level widget's, held inside the pane, which Qt cannot close as a
// top-level window: at quit it would refuse, and the application would stay. Hidden first, the
// surfaces are left out of the windows Qt closes.
class SurfacesAtQuit final : public QObject {
public:
    static void add(QWidget *surface)
    {
        static SurfacesAtQuit *filter = [] {
            auto *made = new SurfacesAtQuit(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(made);
            return made;
        }();
        filter->m_surfaces.removeAll(nullptr);
        filter->m_surfaces.append(surface);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
            for (const QPointer<QWidget> &surface : std::as_const(m_surfaces)) {
                if (surface)
                    surface->hide();
            }
        }
        return false;
    }

private:
    using QObject::QObject;
    QList<QPointer<QWidget>> m_surfaces;
};

} // namespace

OfflineWebView::OfflineWebView(QWidget *parent)
    : QWidget(parent), m_surface(new QWidget), m_frame(new QWindow), m_profile(new QWebEngineProfile(this)),
      m_interceptor(new WebPreview::Interceptor(this)), m_view(new QWebEngineView(m_surface)), m_page(nullptr)
{
    // Off the record: no cookie, cache or storage outlives the view.
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    m_profile->setUrlRequestInterceptor(m_interceptor);
    QWebEngineSettings *settings = m_profile->settings();
    // Scripts run: what keeps the page offline is the interceptor and the navigation rule, which
    // hold for a script's requests as for the page's own.
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::HyperlinkAuditingEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
    auto *page = new PreviewPage(m_profile, this);
    m_page = page;
    // A blob address is a page's own bytes under a name it may load from: none is made.
    page->scripts().insert(script(u"kestrel-no-blobs"_s, QWebEngineScript::DocumentCreation, QWebEngineScript::MainWorld,
                                  WebPreview::noBlobsScript()));
    // Opaque: a transparent page shows black once the engine composites through OpenGL.
    page->setBackgroundColor(palette().color(QPalette::Base));
    m_view->setPage(page);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    auto *surfaceLayout = new QVBoxLayout(m_surface);
    surfaceLayout->setContentsMargins(0, 0, 0, 0);
    surfaceLayout->addWidget(m_view);
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_container = QWidget::createWindowContainer(m_frame, this);
    m_stack->addWidget(m_container);
    m_still = new QLabel(this);
    m_still->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_stack->addWidget(m_still);
    m_frame->installEventFilter(this);
    connect(m_page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
            return;
        // A navigation refused (a script's, a refresh's, a form's) ends as stopped for its own
        // address while the page stays. One tried while the page still loads ends that load
        // where it stands, with no word of its own: the page shown then is the page loaded.
        if (info.url().scheme() != u"data") {
            if (m_loading)
                finished(true);
            return;
        }
        finished(info.status() != QWebEngineLoadingInfo::LoadFailedStatus);
    });
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status) {
                if (status != QWebEnginePage::NormalTerminationStatus && !m_unavailable)
                    showUnavailable();
            });
}

OfflineWebView::~OfflineWebView()
{
    // The page goes before the profile it was made with, and the page's window before the frame
    // that holds it.
    delete m_view;
    delete m_page;
    delete m_surface;
}

void OfflineWebView::placeSurface()
{
    // Once the frame is on screen, and the view holds the engine's widget (after its first page).
    if (m_surface->testAttribute(Qt::WA_WState_Created) || !m_shown || !isVisible())
        return;
    // Made once the view holds the engine's own widget (its first page does that), so the
    // surface is an OpenGL window composed by Qt from the start, and never made anew itself.
    m_surface->setAttribute(Qt::WA_NativeWindow);
    // Not a window of its own to the application: closing the last window still quits.
    m_surface->setAttribute(Qt::WA_QuitOnClose, false);
    SurfacesAtQuit::add(m_surface);
    m_surface->winId();
    QWindow *window = m_surface->windowHandle();
    window->setParent(m_frame);
    window->installEventFilter(this);
    m_surface->setGeometry(QRect(QPoint(0, 0), m_frame->size()));
    m_surface->show();
}

QWidget *OfflineWebView::engineView()
{
    return m_view;
}

bool OfflineWebView::userActedLately() const
{
    return m_lastInput.isValid() && m_lastInput.elapsed() < 1000;
}

void OfflineWebView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    placeSurface();
    watchWindow();
    updateCover();
}

void OfflineWebView::watchWindow()
{
    // Every ancestor up to the window, and what each holds beside the page's branch.
    for (QWidget *ancestor = parentWidget(); ancestor; ancestor = ancestor->isWindow() ? nullptr : ancestor->parentWidget()) {
        if (m_watched.contains(ancestor))
            continue;
        m_watched.append(ancestor);
        ancestor->installEventFilter(this);
        for (QObject *child : ancestor->children()) {
            if (child->isWidgetType())
                child->installEventFilter(this);
        }
    }
}

bool OfflineWebView::covered() const
{
    if (!isVisible())
        return false;
    const QWidget *top = window();
    const QRect page(mapTo(top, QPoint(0, 0)), size());
    // At each level up to the window: the widgets stacked over the page's branch.
    for (const QWidget *branch = this; branch != top && branch->parentWidget(); branch = branch->parentWidget()) {
        const QWidget *holder = branch->parentWidget();
        const QObjectList &children = holder->children();
        for (qsizetype i = children.indexOf(const_cast<QWidget *>(branch)) + 1; i < children.size(); ++i) {
            const auto *widget = qobject_cast<const QWidget *>(children.at(i));
            if (widget && !widget->isWindow() && widget->isVisible()
                && QRect(widget->mapTo(top, QPoint(0, 0)), widget->size()).intersects(page))
                return true;
        }
    }
    return false;
}

bool OfflineWebView::showsStill() const
{
    return m_stack->currentWidget() == m_still;
}

void OfflineWebView::updateCover()
{
    m_coverQueued = false;
    const bool cover = m_surface->testAttribute(Qt::WA_WState_Created) && covered();
    if (cover == showsStill())
        return;
    if (cover) {
        m_still->setPixmap(m_surface->grab());
        m_stack->setCurrentWidget(m_still);
    } else {
        m_stack->setCurrentWidget(m_container);
        m_still->clear();
    }
}

bool OfflineWebView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched->isWidgetType() && (m_watched.contains(watched) || m_watched.contains(watched->parent()))) {
        switch (event->type()) {
        case QEvent::ChildAdded:
            if (m_watched.contains(watched)) {
                if (QObject *child = static_cast<QChildEvent *>(event)->child(); child->isWidgetType())
                    child->installEventFilter(this);
            }
            [[fallthrough]];
        case QEvent::ChildRemoved:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::ZOrderChange:
            // Once the change has landed, and once for a burst of them.
            if (!m_coverQueued) {
                m_coverQueued = true;
                QMetaObject::invokeMethod(this, &OfflineWebView::updateCover, Qt::QueuedConnection);
            }
            break;
        default:
            break;
        }
        return QWidget::eventFilter(watched, event);
    }
    QWindow *surface = m_surface->windowHandle();
    if (watched == m_frame || (surface && watched == surface)) {
        switch (event->type()) {
        case QEvent::Resize:
            if (watched == m_frame)
                m_surface->setGeometry(QRect(QPoint(0, 0), m_frame->size()));
            break;
        // The keyboard goes where the page was clicked, or where Tab brought it: the frame
        // passes it on to the page.
        case QEvent::MouseButtonPress:
        case QEvent::FocusIn:
            if (surface && QGuiApplication::focusWindow() != surface)
                surface->requestActivate();
            break;
        default:
            break;
        }
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
        m_lastInput.start();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void OfflineWebView::finished(bool ok)
{
    // The engine's own widget, where clicks and keys land, is there once a page was loaded.
    if (QWidget *input = m_view->focusProxy(); input && input != m_input) {
        input->installEventFilter(this);
        m_input = input;
    }
    const bool own = std::exchange(m_loading, false);
    if (own && !ok && !m_unavailable) {
        showUnavailable();
        return;
    }
    // Told once per page: a load that ends after the page was judged shown adds nothing.
    if (loaded && (own || !ok))
        loaded(ok);
}

void OfflineWebView::setLook(const QColor &background, bool dark)
{
    m_page->setBackgroundColor(background);
    if (m_dark == dark)
        return;
    m_dark = dark;
    // A page that sets no colours of its own (no scheme, nothing on its root or body) takes the
    // window's: in the dark, light text and drawings on the pane's dark background. Whatever
    // colour the page names itself still wins, as any style of the page's own does.
    QWebEngineScriptCollection &scripts = m_page->scripts();
    for (const QWebEngineScript &old : scripts.find(u"kestrel-scheme"_s))
        scripts.remove(old);
    if (dark) {
        scripts.insert(script(u"kestrel-scheme"_s, QWebEngineScript::DocumentReady, QWebEngineScript::ApplicationWorld,
                              WebPreview::darkSchemeScript()));
    }
    // The page on screen is drawn again in its new scheme.
    if (m_shown && !m_unavailable) {
        const QString html = *std::exchange(m_shown, std::nullopt);
        load(html);
    }
}

void OfflineWebView::load(const QString &html)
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
    placeSurface();
}

void OfflineWebView::showUnavailable()
{
    m_unavailable = true;
    // The sentence is the page shown: its load is told as the page's would be.
    m_loading = true;
    static_cast<PreviewPage *>(m_page)->expectOwnLoad();
    m_view->setHtml(unavailablePage, QUrl());
    placeSurface();
}

} // namespace kestrel
