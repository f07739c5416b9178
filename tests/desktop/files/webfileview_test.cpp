#include "desktop/files/fileviewer.h"
#include "desktop/files/fileviewermodel.h"
#include "desktop/files/webfileview.h"
#include "desktop/previews/webpreview.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

QWebEngineView *engine(const WebFileView &view)
{
    return qobject_cast<QWebEngineView *>(view.engineView());
}

TEST(WebPreview, OnlyThePagesOwnLoadAndNoClickedLinkNavigate)
{
    using WebPreview::Navigation;
    EXPECT_TRUE(WebPreview::navigationAllowed(Navigation::ownPage, true));
    EXPECT_FALSE(WebPreview::navigationAllowed(Navigation::ownPage, false)) << "a frame is no page of ours";
    EXPECT_FALSE(WebPreview::navigationAllowed(Navigation::linkClick, true));
    EXPECT_FALSE(WebPreview::navigationAllowed(Navigation::other, true));
    const struct {
        QString url;
        bool handed;
    } links[] = {{u"https://example.com/a"_s, true}, {u"http://example.com"_s, true}, {u"mailto:a@example.com"_s, true},
                 {u"file:///etc/passwd"_s, false},   {u"ftp://example.com"_s, false}, {u"#section"_s, false},
                 {u"javascript:alert(1)"_s, false},  {u"HTTPS://example.com"_s, true}};
    for (const auto &link : links) {
        SCOPED_TRACE(link.url.toStdString());
        EXPECT_EQ(WebPreview::handedToSystem(QUrl(link.url)), link.handed);
    }
    const QUrl remote(u"http://127.0.0.1:9/a.png"_s);
    for (const auto type : {QWebEngineUrlRequestInfo::ResourceTypeImage, QWebEngineUrlRequestInfo::ResourceTypeStylesheet,
                            QWebEngineUrlRequestInfo::ResourceTypeSubFrame, QWebEngineUrlRequestInfo::ResourceTypeMedia,
                            QWebEngineUrlRequestInfo::ResourceTypeFontResource}) {
        for (const QString &address : {u"http://127.0.0.1:9/a.png"_s, u"file:///etc/passwd"_s, u"blob:null/1"_s,
                                       u"ws://127.0.0.1:9"_s, u"qrc:/kestrel/icons/doc.svg"_s}) {
            SCOPED_TRACE(address.toStdString());
            EXPECT_TRUE(WebPreview::blocksFetch(type, QUrl(address)));
        }
        EXPECT_FALSE(WebPreview::blocksFetch(type, QUrl(u"data:image/gif;base64,R0lGODlhAQABAAAAACw="_s)))
            << "what the page carries in itself";
    }
    EXPECT_FALSE(WebPreview::blocksFetch(QWebEngineUrlRequestInfo::ResourceTypeMainFrame, remote));
}

// Asks the page, in a world of its own that runs even where the page's scripts do not.
QVariant evaluate(QWebEnginePage *page, const QString &script)
{
    QVariant result;
    bool done = false;
    page->runJavaScript(script, QWebEngineScript::ApplicationWorld, [&](const QVariant &v) {
        result = v;
        done = true;
    });
    QDeadlineTimer deadline(10000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return result;
}

// A page that reaches for the network in every way a page and its scripts can, against a TCP
// server and a UDP socket that count what they get. Scripts run; nothing arrives, and the page
// stays the one loaded.
TEST(WebFileView, APageAndItsScriptsFetchNothing)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++connections;
            socket->close();
        }
    });
    QUdpSocket datagrams;
    ASSERT_TRUE(datagrams.bind(QHostAddress::LocalHost, 0));
    const QString origin = u"http://127.0.0.1:%1"_s.arg(server.serverPort());
    const QString scripted =
        u"<script>"
        "var tried = [];"
        "function attempt(name, f) { try { f(); tried.push(name); } catch (e) { tried.push(name + ':' + e.name); } }"
        "attempt('fetch', function () { fetch('%1/fetch').catch(function () {}); });"
        "attempt('xhr', function () { var x = new XMLHttpRequest(); x.open('GET', '%1/xhr'); x.send(); });"
        "attempt('socket', function () { new WebSocket('ws://127.0.0.1:%2/socket'); });"
        "attempt('image', function () { new Image().src = '%1/image.png'; });"
        "attempt('events', function () { new EventSource('%1/events'); });"
        "attempt('beacon', function () { navigator.sendBeacon('%1/beacon', 'x'); });"
        "attempt('worker', function () { new Worker('%1/worker.js'); });"
        "attempt('style', function () { var l = document.createElement('link'); l.rel = 'stylesheet';"
        "  l.href = '%1/added.css'; document.head.appendChild(l); });"
        "attempt('file', function () { fetch('file:///etc/hostname').catch(function () {}); });"
        "attempt('blob', function () { var i = new Image(); i.id = 'blob';"
        "  i.src = URL.createObjectURL(new Blob(['GIF89a'], {type: 'image/gif'})); document.body.appendChild(i); });"
        "attempt('peer', function () { var p = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:%3'}]});"
        "  p.createDataChannel('d'); p.createOffer().then(function (o) { return p.setLocalDescription(o); }); });"
        "attempt('store', function () { localStorage.setItem('k', 'v'); });"
        "attempt('window', function () { window.open('%1/window'); });"
        "attempt('form', function () { var f = document.createElement('form'); f.method = 'post';"
        "  f.action = '%1/form'; document.body.appendChild(f); f.submit(); });"
        "setTimeout(function () { location.href = '%1/moved'; }, 50);"
        "document.title = 'ran ' + tried.join(' ');"
        "</script>"_s.arg(origin)
            .arg(server.serverPort())
            .arg(datagrams.localPort());
    const QString html = u"<html><head><link rel=\"stylesheet\" href=\"%1/style.css\">"
                         "<meta http-equiv=\"refresh\" content=\"0;url=%1/refreshed\"></head><body>"
                         "<img src=\"%1/remote.png\"><img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">"
                         "<img src=\"file:///usr/share/pixmaps/debian-logo.png\"><iframe src=\"%1/frame\"></iframe>"
                         "<p id=\"x\">Offline</p>%2</body></html>"_s.arg(origin, scripted);
    WebFileView view;
    std::vector<QUrl> opened;
    view.openExternally = [&](const QUrl &url) {
        opened.push_back(url);
        return true;
    };
    view.resize(400, 300);
    view.show();
    QSignalSpy loaded(&view, &WebFileView::loaded);
    view.load(html);
    ASSERT_TRUE(loaded.wait(30000));
    EXPECT_TRUE(loaded.first().first().toBool()) << "the page itself is shown";
    // Give the late fetches (the refresh, the frame, the scripts' own) their chance to arrive.
    QDeadlineTimer settle(2500);
    while (!settle.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(connections, 0);
    EXPECT_FALSE(datagrams.hasPendingDatagrams()) << "no peer connection reached the listener";
    const QString title = engine(view)->title();
    EXPECT_TRUE(title.startsWith(u"ran fetch xhr socket image events beacon"_s)) << title.toStdString();
    EXPECT_TRUE(title.contains(u"store:"_s)) << "nothing is stored: " << title.toStdString();
    EXPECT_EQ(engine(view)->url().scheme(), u"data"_s) << "neither the refresh nor the script moved the page";
    EXPECT_TRUE(title.contains(u"blob:SecurityError"_s)) << "no blob address is made: " << title.toStdString();
    EXPECT_LE(evaluate(engine(view)->page(), u"document.getElementById('blob') ? document.getElementById('blob').naturalWidth : 0"_s).toInt(), 0)
        << "a blob address the script made loads nothing";

    // The same page again is no new load.
    view.load(html);
    QCoreApplication::processEvents();
    EXPECT_FALSE(loaded.wait(300));
    EXPECT_TRUE(opened.empty());
}

// A page the engine cannot take shows the one sentence in its place, and the next page is
// tried afresh.
TEST(WebFileView, APageTooLongToHandOverShowsPreviewUnavailable)
{
    WebFileView view;
    view.resize(400, 300);
    view.show();
    QSignalSpy loaded(&view, &WebFileView::loaded);
    const auto shownText = [&] {
        QString text;
        bool done = false;
        engine(view)->page()->toPlainText([&](const QString &t) {
            text = t;
            done = true;
        });
        QDeadlineTimer deadline(10000);
        while (!done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return text.trimmed();
    };
    // Every character of it percent-encoded: three bytes each, past the address limit.
    view.load(u"<p>"_s + QString(800 * 1024, u'"') + u"</p>"_s);
    ASSERT_TRUE(loaded.wait(30000));
    EXPECT_TRUE(view.showsUnavailable());
    EXPECT_EQ(shownText(), u"Preview unavailable."_s);

    view.load(u"<p>Fits</p>"_s);
    ASSERT_TRUE(loaded.wait(30000));
    EXPECT_FALSE(view.showsUnavailable());
    EXPECT_EQ(shownText(), u"Fits"_s);
}

// A picture written into the page (a data: address) shows, one fetched from elsewhere does not,
// and the page sits on the pane's own opaque background, light or dark.
TEST(WebFileView, APictureWrittenIntoThePageShowsOnThePanesBackground)
{
    QImage picture(7, 5, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const QString html = u"<body><img id=\"inline\" src=\"data:image/png;base64,%1\">"
                         "<img id=\"file\" src=\"file:///usr/share/pixmaps/debian-logo.png\"></body>"_s
                             .arg(QString::fromLatin1(png.toBase64()));
    WebFileView view;
    view.resize(300, 200);
    QPalette look = view.palette();
    look.setColor(QPalette::Base, QColor(0xFA, 0xF9, 0xF5));
    view.setPalette(look);
    view.show();
    QSignalSpy loaded(&view, &WebFileView::loaded);
    view.load(html);
    ASSERT_TRUE(loaded.wait(30000));
    QWebEnginePage *page = engine(view)->page();
    EXPECT_EQ(evaluate(page, u"document.getElementById('inline').naturalWidth"_s).toInt(), 7);
    EXPECT_EQ(evaluate(page, u"document.getElementById('file').naturalWidth"_s).toInt(), 0);
    EXPECT_EQ(page->backgroundColor(), QColor(0xFA, 0xF9, 0xF5));
    look.setColor(QPalette::Base, QColor(0x26, 0x26, 0x24));
    view.setPalette(look);
    EXPECT_EQ(page->backgroundColor(), QColor(0x26, 0x26, 0x24));
    EXPECT_EQ(page->backgroundColor().alpha(), 255);
}

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// "rgb(12, 34, 56)" as the engine writes a computed colour.
QColor cssColour(const QString &text)
{
    const QStringList parts = text.section(u'(', 1).section(u')', 0, 0).split(u',');
    return parts.size() >= 3 ? QColor(parts[0].trimmed().toInt(), parts[1].trimmed().toInt(), parts[2].trimmed().toInt())
                             : QColor();
}

// A page or drawing that sets no colours of its own is drawn in the window's scheme, readable
// on the pane's background light or dark; whatever colour a page names itself stays.
TEST(WebFileView, APageWithNoColoursOfItsOwnIsReadableLightAndDark)
{
    const QColor darkPane(0x14, 0x14, 0x13), lightPane(0xFA, 0xF9, 0xF5);
    const QString text = u"getComputedStyle(document.getElementById('t')).color"_s;
    const QString fill = u"getComputedStyle(document.getElementById('t')).fill"_s;
    const QString drawing = FileViewerModel::svgPage(
        u"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"60\"><text id=\"t\" x=\"10\" y=\"30\">Label</text></svg>"_s);
    const QString ownFill = FileViewerModel::svgPage(
        u"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"60\"><text id=\"t\" x=\"10\" y=\"30\" fill=\"#D97757\">Label</text></svg>"_s);
    const struct {
        const char *name;
        QString html;
        QString probe;
        bool dark;
        // The page's own colour, kept; else the colour must be readable on the pane.
        std::optional<QColor> own;
    } cases[] = {
        {"plain page, dark", u"<h2>Notes</h2><p id=\"t\">Plain text</p>"_s, text, true, {}},
        {"plain page, light", u"<h2>Notes</h2><p id=\"t\">Plain text</p>"_s, text, false, {}},
        {"own text colour, dark", u"<p id=\"t\" style=\"color:#123456\">Own</p>"_s, text, true, QColor(0x12, 0x34, 0x56)},
        {"own background, dark", u"<body style=\"background:#fff\"><p id=\"t\">On white</p></body>"_s, text, true, QColor(0, 0, 0)},
        {"own style sheet, dark", u"<style>p{color:#a00}</style><p id=\"t\">Red</p>"_s, text, true, QColor(0xAA, 0, 0)},
        {"drawing, dark", drawing, fill, true, {}},
        {"drawing, light", drawing, fill, false, {}},
        {"drawing's own fill, dark", ownFill, fill, true, QColor(0xD9, 0x77, 0x57)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WebFileView view;
        QPalette look = view.palette();
        const QColor pane = c.dark ? darkPane : lightPane;
        look.setColor(QPalette::Base, pane);
        view.setPalette(look);
        view.setDark(c.dark);
        view.resize(300, 200);
        view.show();
        QSignalSpy loaded(&view, &WebFileView::loaded);
        view.load(c.html);
        ASSERT_TRUE(loaded.wait(30000));
        const QColor shown = cssColour(evaluate(engine(view)->page(), c.probe).toString());
        ASSERT_TRUE(shown.isValid());
        if (c.own)
            EXPECT_EQ(shown, *c.own);
        else
            EXPECT_GE(contrast(shown, pane), 4.5) << shown.name().toStdString() << " on " << pane.name().toStdString();
    }
}

// The first web preview in a window that is already on screen: the window draws without OpenGL
// and keeps doing so, its native window the same (a window made anew shows black meanwhile),
// where it was, as large, on screen, and the page is drawn in it.
TEST(WebFileView, TheFirstPreviewKeepsItsWindowWhereItWasAndDrawsThePage)
{
    // Only a platform with OpenGL windows would remake one; the screenshot program, on X, checks
    // it too.
    if (QGuiApplication::platformName() != u"xcb"_s)
        GTEST_SKIP() << "needs windows on a display (QT_QPA_PLATFORM=xcb)";
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *viewer = new FileViewer;
    column->addWidget(viewer);
    window.resize(500, 400);
    window.move(40, 60);
    window.show();
    const MarkdownText::Context markdown;
    viewer->display({u"notes.txt"_s, 2, u"hi"_s, {}, {}, {}}, false, std::nullopt, nullptr, markdown, false);
    // Where a window manager frames the window, it is placed once the frame is.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);
    QWindow *handle = window.windowHandle();
    const WId native = window.winId();
    const QRect placed = window.geometry();
    viewer->display({u"page.html"_s, 10, u"<h1>Page</h1>"_s, {}, {}, {}}, false, std::nullopt, nullptr, markdown, false);
    ASSERT_NE(viewer->web(), nullptr);
    QSignalSpy loaded(viewer->web(), &WebFileView::loaded);
    ASSERT_TRUE(loaded.wait(30000));
    // The engine's compositor draws a moment after the load: look until the page shows.
    const QPoint at = viewer->mapToGlobal(QPoint(0, 0));
    const auto headingDrawn = [&] {
        const QImage shown = window.screen()->grabWindow(0, at.x(), at.y(), viewer->width(), viewer->height()).toImage();
        const QColor corner = shown.pixelColor(shown.width() - 5, shown.height() - 5);
        for (int y = 0; y < std::min(shown.height(), 80); y += 2) {
            for (int x = 0; x < std::min(shown.width(), 200); x += 2) {
                if (shown.pixelColor(x, y) != corner)
                    return true;
            }
        }
        return false;
    };
    bool drawn = false;
    QDeadlineTimer deadline(10000);
    while (!(drawn = headingDrawn()) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(window.windowHandle(), handle);
    EXPECT_EQ(window.winId(), native);
    EXPECT_EQ(window.windowHandle()->surfaceType(), QSurface::RasterSurface);
    EXPECT_EQ(window.geometry(), placed);
    EXPECT_TRUE(window.windowHandle()->isExposed());
    EXPECT_TRUE(drawn) << "the heading is drawn";
}

// A native window draws over every widget of its window: while a widget of the window stands
// over the page (the command palette and its dimmed cover), a still picture of the page shows
// in its place, which the cover can draw over; the page comes back when the cover goes.
TEST(WebFileView, AWidgetOverThePageGetsAStillPictureUnderIt)
{
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *view = new WebFileView;
    column->addWidget(view);
    auto *cover = new QWidget(&window);
    cover->hide();
    window.resize(400, 300);
    window.show();
    QSignalSpy loaded(view, &WebFileView::loaded);
    view->load(u"<h1>Page</h1>"_s);
    ASSERT_TRUE(loaded.wait(30000));
    const auto still = [view]() -> const QLabel * {
        for (const QLabel *label : view->findChildren<QLabel *>()) {
            if (label->isVisible() && !label->pixmap().isNull())
                return label;
        }
        return nullptr;
    };
    const auto settle = [] {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    };
    settle();
    EXPECT_EQ(still(), nullptr);
    const struct {
        const char *name;
        QRect at;
        bool over;
    } cases[] = {{"over the whole window", QRect(0, 0, 400, 300), true},
                 {"beside the page", QRect(0, 0, 400, 0), false},
                 {"over a corner", QRect(300, 200, 50, 50), true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cover->setGeometry(c.at);
        cover->show();
        cover->raise();
        settle();
        EXPECT_EQ(still() != nullptr, c.over);
        const QWidget *frame = nullptr;
        for (const QWidget *w : view->findChildren<QWidget *>()) {
            if (w->inherits("QWindowContainer"))
                frame = w;
        }
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->isVisible(), !c.over) << "the page's own window is put away under a cover";
        cover->hide();
        settle();
        EXPECT_EQ(still(), nullptr) << "the page itself once the cover went";
    }
}

// The page's window is a top-level widget's held inside the pane, which Qt cannot close as a
// window: quitting must still close every window and end the program, as closing the last
// window must. In a process of its own, since a quit ends every event loop after it.
TEST(WebFileView, AShownPageLetsTheApplicationQuit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *view = new WebFileView;
    column->addWidget(view);
    window.resize(400, 300);
    window.show();
    QSignalSpy loaded(view, &WebFileView::loaded);
    view->load(u"<h1>Page</h1>"_s);
    ASSERT_TRUE(loaded.wait(30000));
    ASSERT_FALSE(view->engineView()->window()->testAttribute(Qt::WA_QuitOnClose));
    // The answer leaves by _Exit: exit() would run the libraries' static destructors while the
    // web engine's threads still run (the application object lives on in main), which crashes
    // now and then, as the program's own way out, with the application ended first, never does.
    EXPECT_EXIT(
        {
            QEvent quit(QEvent::Quit);
            QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
            std::_Exit(window.isVisible() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kestrel
