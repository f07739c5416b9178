/*
 * Checks the functions that decide how a file's content is shown: which presentation it gets,
 * which text stands in for a missing preview, and how wide an image or a Markdown column is drawn.
 * Tables of inputs and expected answers drive the tests, and a trace names the row that fails. The
 * two helpers build contents carrying either text or bytes, because that difference steers the
 * choice. No state passes from row to row, so rows can be added in any order.
 */
#include "desktop/files/fileviewermodel.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using FileViewerModel::Choice;
using FileViewerModel::Presentation;

// The size is the body's length in UTF-16 units, which equals its byte count only for ASCII bodies
// such as the default.
FileContent text(const QString &path, const QString &body = u"x"_s) { return {path, body.size(), body, {}, {}, u"v"_s}; }
FileContent bytes(const QString &path) { return {path, 3, {}, QByteArray("abc"), {}, {}}; }

TEST(FileViewerModel, ThePresentationFollowsTheKindTheSourceSwitchAndTheDraft)
{
    // Extension and content decide together: an image name without bytes falls back to binary,
    // while a draft wins over both and turns even an image into code. The uppercase PNG pins that
    // the extension's case does not count.
    const struct {
        const char *what;
        FileContent content;
        bool showSource;
        bool drafting;
        Choice choice;
    } cases[] = {
        {"image", bytes(u"a.PNG"_s), false, false, {Presentation::image}},
        {"pdf", bytes(u"a.pdf"_s), false, false, {Presentation::pdf}},
        {"audio", bytes(u"a.mp3"_s), false, false, {Presentation::audio}},
        {"video", bytes(u"a.mov"_s), false, false, {Presentation::video}},
        {"svg", text(u"a.svg"_s), false, false, {Presentation::web}},
        {"svg source", text(u"a.svg"_s), true, false, {Presentation::code, 7}},
        {"html", text(u"a.html"_s), false, false, {Presentation::web}},
        {"markdown", text(u"a.md"_s), false, false, {Presentation::markdown}},
        {"markdown source", text(u"a.md"_s), true, false, {Presentation::code, 7}},
        {"text ignores the switch", text(u"a.c"_s), false, false, {Presentation::code, 7}},
        {"an image without bytes", FileContent{u"a.png"_s, 9, {}, {}, {}, {}}, false, false, {Presentation::binary}},
        {"no text, no bytes", FileContent{u"a.bin"_s, 9, {}, {}, {}, {}}, false, false, {Presentation::binary}},
        {"a draft of markdown", text(u"a.md"_s), false, true, {Presentation::code, std::nullopt, true}},
        {"a draft of an image", bytes(u"a.png"_s), false, true, {Presentation::code, std::nullopt, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FileViewerModel::choose(c.content, c.showSource, 7, c.drafting), c.choice);
    }
}

TEST(FileViewerModel, TheTextsOfFilesWithoutAPreview)
{
    // Sizes are written in decimal units: 26214400 bytes, which is 25 times 1024 times 1024, reads
    // as 26.2 MB. That value is also the limit, so one byte more changes the PDF's message to too
    // large. The note counts UTF-8 bytes, not characters: the five letters with one accent take 6
    // bytes.
    const struct {
        FileContent content;
        QString binary;
        QString note;
    } cases[] = {
        {{u"a.bin"_s, 2048, {}, QByteArray("x"), {}, {}}, u"A binary file (2 KB) with no preview."_s, {}},
        {{u"a.bin"_s, 2048, {}, {}, false, {}}, u"A binary file (2 KB) with no preview."_s, {}},
        {{u"a.mp4"_s, 26214400, {}, {}, {}, {}}, u"Update Kestrel on the Mac to preview this (26.2 MB)."_s, {}},
        {{u"a.pdf"_s, 26214401, {}, {}, {}, {}}, u"Too large to preview (26.2 MB)."_s, {}},
        {{u"a.png"_s, 26214401, {}, QByteArray("x"), {}, {}}, u"A binary file (26.2 MB) with no preview."_s, {}},
        {{u"log.txt"_s, 5000000, u"h\u00E9llo"_s, {}, true, {}}, u"A binary file (5 MB) with no preview."_s,
         u"Showing the first 6 bytes of 5 MB."_s},
        {{u"log.txt"_s, 5000000, {}, {}, true, {}}, u"A binary file (5 MB) with no preview."_s,
         u"Showing the first Zero KB of 5 MB."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.path.toStdString() + " " + std::to_string(c.content.size));
        EXPECT_EQ(FileViewerModel::binaryText(c.content), c.binary);
        EXPECT_EQ(FileViewerModel::truncationNote(c.content), c.note);
    }
}

TEST(FileViewerModel, SvgPageAndImageSizes)
{
    const QString page = FileViewerModel::svgPage(u"<svg/>"_s);
    // 6 is the length of the drawing and 14 that of the two closing tags, so 271 covers all that
    // precedes the drawing. Changing the page's head means changing this number here and below.
    EXPECT_EQ(page.toUtf8().size(), 271 + 6 + 14);
    EXPECT_TRUE(page.endsWith(u"<body><svg/></body></html>"_s));
    EXPECT_EQ(FileViewerModel::svgPage(QString()).size(), 271 + 14);

    EXPECT_EQ(FileViewerModel::imageSizeText(QImage(200, 30, QImage::Format_ARGB32)), u"200 \u00D7 30"_s);
    // The width is the image's own, capped at the available room less 32 and not below zero: 150
    // gives 118, 20 gives 0, and 232 is the least room that leaves 200 whole.
    const struct {
        double available, own, width;
    } widths[] = {{1000, 200, 200}, {150, 200, 118}, {20, 200, 0}, {232, 200, 200}};
    for (const auto &w : widths) {
        SCOPED_TRACE(w.available);
        EXPECT_EQ(FileViewerModel::imageWidth(w.available, w.own), w.width);
    }
}

// A Markdown page keeps to 760 points at the pane's leading edge, padded 20 points.
TEST(FileViewerModel, TheMarkdownColumnKeepsItsWidthAtTheLeadingEdge)
{
    using FileViewerModel::Column;
    // Width is the pane less 40, held between 0 and 760. Right to left, the left edge is pane
    // minus 20 minus width: 1400 gives 620, 801 gives 21, and a pane of 30 gives 10 with no width
    // left.
    const struct {
        int pane;
        bool rightToLeft;
        Column column;
    } cases[] = {{1400, false, {20, 760}}, {1400, true, {620, 760}}, {800, false, {20, 760}}, {801, true, {21, 760}},
                 {500, false, {20, 460}},  {500, true, {20, 460}},   {30, false, {20, 0}},    {30, true, {10, 0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pane) + (c.rightToLeft ? " rtl" : ""));
        EXPECT_EQ(FileViewerModel::markdownColumn(c.pane, c.rightToLeft), c.column);
    }
}

} // namespace
} // namespace kestrel
