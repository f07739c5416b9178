/*
 * Decides how a file is shown and works out the texts and sizes that go with it, without touching
 * a widget. The functions share no state and can be called in any order.
 */
#include "desktop/files/fileviewermodel.h"

#include "desktop/text/filesize.h"

#include <algorithm>

namespace kestrel::FileViewerModel {

using namespace Qt::StringLiterals;

Choice choose(const FileContent &content, bool showSource, std::optional<int> line, bool drafting)
{
    if (drafting)
        return {Presentation::code, std::nullopt, true};
    switch (content.kind().value()) {
    case FileKind::image: return {Presentation::image};
    case FileKind::pdf: return {Presentation::pdf};
    case FileKind::audio: return {Presentation::audio};
    case FileKind::video: return {Presentation::video};
    case FileKind::svg:
    case FileKind::html:
        if (!showSource)
            return {Presentation::web};
        break;
    case FileKind::markdown:
        if (!showSource)
            return {Presentation::markdown};
        break;
    case FileKind::text: break;
    case FileKind::binary: return {Presentation::binary};
    }
    return {Presentation::code, line, false};
}

QString truncationNote(const FileContent &content)
{
    if (!content.truncated.value_or(false))
        return {};
    // Counted in UTF-8 bytes to match the file's size; QString::size() would count an "é" as one
    // where the file holds two.
    const qint64 shown = content.text ? content.text->toUtf8().size() : 0;
    return u"Showing the first "_s + fileSizeText(shown) + u" of "_s + fileSizeText(content.size) + u'.';
}

QString binaryText(const FileContent &content)
{
    const QString size = fileSizeText(content.size);
    // Within the limit, a media file without its bytes comes from a Mac whose app sends none.
    if (!content.data && FileKind::isMedia(content.path)) {
        return content.size <= FileKind::mediaByteLimit ? u"Update Kestrel on the Mac to preview this ("_s + size + u")."_s
                                                        : u"Too large to preview ("_s + size + u")."_s;
    }
    return u"A binary file ("_s + size + u") with no preview."_s;
}

QString svgPage(const QString &svg)
{
    static const QString head = u"<!doctype html><html><head><meta name=\"viewport\" content=\"width=device-width\">\n"
                                "<style>html,body{margin:0;height:100%;background:transparent}\n"
                                "body{display:flex;align-items:center;justify-content:center}\n"
                                "svg{max-width:100%;max-height:100%;height:auto}</style></head>\n"
                                "<body>"_s;
    return head + svg + u"</body></html>"_s;
}

QString imageSizeText(const QImage &image)
{
    return QString::number(image.width()) + u" \u00D7 "_s + QString::number(image.height());
}

double imageWidth(double available, double ownWidth)
{
    // The 32 is the picture column's margin of 16 on both sides. A pane of 432 draws a 1600 wide
    // image at 400 and a 200 wide one at 200; a pane under 32 gives 0.
    return std::min(std::max(available - 32, 0.0), ownWidth);
}

Column markdownColumn(int paneWidth, bool rightToLeft)
{
    // A pane of 1000 gives the full 760, starting at 20, or at 220 from right to left. A pane of
    // 500 gives 460 starting at 20 either way, and one of 30 gives no width at all.
    const int width = std::clamp(paneWidth - 2 * markdownPadding, 0, markdownWidth);
    return {rightToLeft ? std::max(paneWidth - markdownPadding - width, 0) : markdownPadding, width};
}

} // namespace kestrel::FileViewerModel
