#include "desktop/files/fileviewer.h"
#include "desktop/files/fileviewermodel.h"
#include "desktop/files/webfileview.h"
#include "desktop/files/webpreview.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWindow>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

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

// A page that reaches for the network in every way a page can, against a server that counts
// the connections it gets.
TEST(WebFileView, APageFetchesNothingAndRunsNothing)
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
    const QString origin = u"http://127.0.0.1:%1"_s.arg(server.serverPort());
    const QString html = u"<html><head><link rel=\"stylesheet\" href=\"%1/style.css\">"
                         "<meta http-equiv=\"refresh\" content=\"0;url=%1/moved\"></head><body>"
                         "<img src=\"%1/remote.png\"><img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">"
                         "<img src=\"file:///usr/share/pixmaps/debian-logo.png\"><iframe src=\"%1/frame\"></iframe>"
                         "<script>document.title = 'ran'; fetch('%1/script');</script>"
                         "<p id=\"x\">Offline</p></body></html>"_s.arg(origin);
    WebFileView view;
    std::vector<QUrl> opened;
    view.openExternally = [&](const QUrl &url) { opened.push_back(url); };
    view.resize(400, 300);
    view.show();
    QSignalSpy loaded(&view, &WebFileView::loaded);
    view.load(html);
    ASSERT_TRUE(loaded.wait(30000));
    EXPECT_TRUE(loaded.first().first().toBool()) << "the page itself is shown";
    // Give a late fetch (the refresh, the frame) its chance to arrive.
    QDeadlineTimer settle(1500);
    while (!settle.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(connections, 0);
    EXPECT_NE(view.view()->title(), u"ran"_s) << "scripts do not run";
    EXPECT_EQ(view.view()->url().scheme(), u"data"_s) << "the refresh did not move the page";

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
        view.view()->page()->toPlainText([&](const QString &t) {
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
    QWebEnginePage *page = view.view()->page();
    EXPECT_EQ(evaluate(page, u"document.getElementById('inline').naturalWidth"_s).toInt(), 7);
    EXPECT_EQ(evaluate(page, u"document.getElementById('file').naturalWidth"_s).toInt(), 0);
    EXPECT_EQ(page->backgroundColor(), QColor(0xFA, 0xF9, 0xF5));
    look.setColor(QPalette::Base, QColor(0x26, 0x26, 0x24));
    view.setPalette(look);
    EXPECT_EQ(page->backgroundColor(), QColor(0x26, 0x26, 0x24));
    EXPECT_EQ(page->backgroundColor().alpha(), 255);
}

// The first web preview in a window that is already on screen leaves the window as it is: the
// same native window, where it was, drawn the same way.
TEST(WebFileView, TheFirstPreviewLeavesItsWindowAsItIs)
{
    // Only a platform with OpenGL windows remakes one; the screenshot program, on X, checks it
    // too.
    if (QGuiApplication::platformName() != u"xcb"_s)
        GTEST_SKIP() << "needs windows on a display (QT_QPA_PLATFORM=xcb)";
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *viewer = new FileViewer;
    column->addWidget(viewer);
    window.resize(500, 400);
    window.show();
    const MarkdownText::Context markdown;
    viewer->display({u"notes.txt"_s, 2, u"hi"_s, {}, {}, {}}, false, std::nullopt, nullptr, markdown, false);
    QCoreApplication::processEvents();
    const WId native = window.winId();
    QWindow *handle = window.windowHandle();
    const QSurface::SurfaceType surface = handle->surfaceType();
    viewer->display({u"page.html"_s, 10, u"<p>Page</p>"_s, {}, {}, {}}, false, std::nullopt, nullptr, markdown, false);
    ASSERT_NE(viewer->web(), nullptr);
    QSignalSpy loaded(viewer->web(), &WebFileView::loaded);
    ASSERT_TRUE(loaded.wait(30000));
    QCoreApplication::processEvents();
    EXPECT_EQ(window.winId(), native);
    EXPECT_EQ(window.windowHandle(), handle);
    EXPECT_EQ(window.windowHandle()->surfaceType(), surface);
}

} // namespace
} // namespace kestrel
