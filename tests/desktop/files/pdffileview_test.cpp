#include "desktop/files/fileviewer.h"
#include "desktop/files/pdffileview.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QPainter>
#include <QAbstractScrollArea>
#include <QPdfWriter>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// A PDF of `pages` pages, each with a heading and a box, so that drawing one takes the render
// thread a moment.
QByteArray pdfOf(int pages, const QString &title)
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&writer);
    for (int page = 0; page < pages; ++page) {
        if (page > 0)
            writer.newPage();
        painter.drawText(QRect(0, 0, writer.width(), writer.height() / 4), Qt::AlignCenter, title + u' ' + QString::number(page));
        for (int i = 0; i < 40; ++i)
            painter.drawEllipse(QPoint(writer.width() / 2, writer.height() / 2), 50 + i * 40, 30 + i * 50);
    }
    return pdf;
}

void spin(int milliseconds)
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, milliseconds);
}

// Leaving a PDF while its pages are being drawn (for another PDF, another file, or by closing
// the viewer) must not pull the document or its bytes from under the render thread.
TEST(PdfFileView, OpeningAndLeavingPdfsWhileTheyDrawIsSafe)
{
    const QByteArray first = pdfOf(6, u"First"_s);
    const QByteArray second = pdfOf(3, u"Second"_s);
    const MarkdownText::Context markdown;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        auto viewer = std::make_unique<FileViewer>();
        viewer->resize(500, 700);
        viewer->show();
        viewer->display({u"a.pdf"_s, first.size(), {}, first, {}, {}}, false, std::nullopt, nullptr, markdown, false);
        ASSERT_NE(viewer->pdf(), nullptr);
        EXPECT_EQ(viewer->pdf()->pageCount(), 6);
        spin(round % 4);
        // Another PDF in the same view, then a file of another kind, then the first again.
        viewer->display({u"b.pdf"_s, second.size(), {}, second, {}, {}}, false, std::nullopt, nullptr, markdown, false);
        EXPECT_EQ(viewer->pdf()->pageCount(), 3);
        spin(round % 3);
        viewer->display({u"c.txt"_s, 2, u"hi"_s, {}, {}, {}}, false, std::nullopt, nullptr, markdown, false);
        viewer->display({u"a.pdf"_s, first.size(), {}, first, {}, {}}, false, std::nullopt, nullptr, markdown, false);
        EXPECT_EQ(viewer->pdf()->pageCount(), 6);
        spin(round % 5);
        viewer.reset();
    }
}

// The same bytes keep the reader's place; other bytes start at the top of a new document.
TEST(PdfFileView, TheSameBytesKeepThePlace)
{
    const QByteArray pdf = pdfOf(5, u"Long"_s);
    PdfFileView view;
    view.resize(400, 500);
    view.show();
    view.display(pdf);
    const QObject *document = view.document();
    spin(50);
    QScrollBar *bar = view.view()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    view.display(pdf);
    EXPECT_EQ(view.document(), document);
    EXPECT_EQ(bar->value(), bar->maximum() / 2);
    view.display(pdfOf(2, u"Short"_s));
    EXPECT_EQ(view.pageCount(), 2);
    EXPECT_EQ(view.view()->verticalScrollBar()->value(), 0);
}

// The pages are drawn, not only laid out: the heading shows in the view.
TEST(PdfFileView, ThePagesAreDrawn)
{
    PdfFileView view;
    view.resize(400, 500);
    view.show();
    view.display(pdfOf(1, u"Drawn"_s));
    const auto inked = [&] {
        const QImage shown = view.grab().toImage();
        for (int y = 0; y < shown.height(); y += 2) {
            for (int x = 0; x < shown.width(); x += 2) {
                if (qGray(shown.pixel(x, y)) < 100)
                    return true;
            }
        }
        return false;
    };
    QDeadlineTimer deadline(10000);
    while (!inked() && !deadline.hasExpired())
        spin(50);
    EXPECT_TRUE(inked());
}

} // namespace
} // namespace kestrel
