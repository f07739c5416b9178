#pragma once

#include "kit/model/filecontent.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace kestrel {

// What the file viewer shows for one file and the texts around it; the widgets only draw it.
namespace FileViewerModel {

enum class Presentation { code, image, pdf, audio, video, web, markdown, binary };

struct Choice {
    Presentation presentation = Presentation::code;
    // The line to reveal: only the read-only code view reveals one.
    std::optional<int> line;
    bool editable = false;
    bool operator==(const Choice &) const = default;
};

// A draft shows the editable code whatever the kind; a rendered kind shows its source only
// when asked to.
Choice choose(const FileContent &content, bool showSource, std::optional<int> line, bool drafting);

// "Showing the first A of B." when the server sent only the start of the file; empty otherwise.
QString truncationNote(const FileContent &content);

// The sentence under a file that has no preview.
QString binaryText(const FileContent &content);

// An SVG drawing centred and shrunk to fit, never enlarged, on a transparent page.
QString svgPage(const QString &svg);

// The line under a shown image.
QString imageSizeText(const QImage &image);
inline const QString imageUndecodable = QStringLiteral("This image couldn't be decoded.");

// The widest an image is drawn in a pane `available` points wide: its own width, or the pane
// less its margins when that is narrower.
double imageWidth(double available, double ownWidth);

// A Markdown file's page: its text at most 760 points wide, padded 20 points on every side, at
// the leading edge of the pane (the right one in a right-to-left layout).
inline constexpr int markdownWidth = 760;
inline constexpr int markdownPadding = 20;
struct Column {
    int left = 0;
    int width = 0;
    bool operator==(const Column &) const = default;
};
Column markdownColumn(int paneWidth, bool rightToLeft);

} // namespace FileViewerModel

} // namespace kestrel
