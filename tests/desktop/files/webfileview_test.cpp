#include "desktop/files/fileviewermodel.h"
#include "desktop/files/webfileview.h"
#include "desktop/files/webpreview.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEngineView>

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
    for (const auto type : {QWebEngineUrlRequestInfo::ResourceTypeImage, QWebEngineUrlRequestInfo::ResourceTypeStylesheet,
                            QWebEngineUrlRequestInfo::ResourceTypeSubFrame, QWebEngineUrlRequestInfo::ResourceTypeMedia,
                            QWebEngineUrlRequestInfo::ResourceTypeFontResource}) {
        EXPECT_TRUE(WebPreview::blocksFetch(type));
    }
    EXPECT_FALSE(WebPreview::blocksFetch(QWebEngineUrlRequestInfo::ResourceTypeMainFrame));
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

} // namespace
} // namespace kestrel
