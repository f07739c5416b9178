/*
 * Draws one project file as a page of a stack, under a note line. display() asks
 * FileViewerModel::choose() for the presentation and switches the stack to the matching page; the
 * web, PDF and media pages are built on first use and then reused. An image goes further:
 * showImage() decodes the bytes and keeps the result, and fitImage() scales that kept picture,
 * again on a resize while the image page is current.
 */
#include "desktop/files/fileviewer.h"

#include "desktop/files/codeview.h"
#include "desktop/files/markdownpage.h"
#include "desktop/files/mediafileview.h"
#include "desktop/files/panelabel.h"
#include "desktop/files/pdffileview.h"
#include "desktop/files/webfileview.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/icons.h"

#include <QBuffer>
#include <QImageReader>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kestrel {
namespace {

using Presentation = FileViewerModel::Presentation;

} // namespace

// The child widgets start without a parent; the layouts, the scroll area and the stack adopt them
// here, so Qt deletes them with the viewer.
FileViewer::FileViewer(QWidget *parent)
    : QWidget(parent), m_note(new QLabel), m_stack(new QStackedWidget), m_code(new CodeView),
      m_markdown(new MarkdownPage), m_imageArea(new QScrollArea), m_image(new QLabel), m_imageCaption(new QLabel),
      m_imageError(new QLabel(FileViewerModel::imageUndecodable)), m_binaryView(new QWidget), m_binaryIcon(new QLabel),
      m_binary(new QLabel)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_note->setFont(scaledFont(font(), 10));
    m_note->setContentsMargins(12, 6, 12, 6);
    m_note->setAutoFillBackground(true);
    m_note->setTextFormat(Qt::PlainText);
    column->addWidget(m_note);
    column->addWidget(m_stack, 1);


    auto *picture = new QWidget;
    auto *pictureColumn = new QVBoxLayout(picture);
    pictureColumn->setContentsMargins(16, 16, 16, 16);
    pictureColumn->setSpacing(8);
    pictureColumn->addStretch(1);
    pictureColumn->addWidget(m_image, 0, Qt::AlignHCenter);
    pictureColumn->addWidget(m_imageCaption, 0, Qt::AlignHCenter);
    pictureColumn->addStretch(1);
    m_imageCaption->setFont(scaledFont(font(), 10));
    m_imageArea->setWidget(picture);
    // The inner widget grows to fill the viewport, which lets the two stretches centre a small
    // picture; a picture taller than the viewport keeps its fixed height and scrolls.
    m_imageArea->setWidgetResizable(true);
    m_imageArea->setFrameShape(QFrame::NoFrame);
    m_imageArea->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_imageError->setAlignment(Qt::AlignCenter);
    m_imageError->setFont(scaledFont(font(), 11));

    auto *binaryColumn = new QVBoxLayout(m_binaryView);
    binaryColumn->setContentsMargins(20, 20, 20, 20);
    binaryColumn->setSpacing(8);
    binaryColumn->addStretch(1);
    binaryColumn->addWidget(m_binaryIcon, 0, Qt::AlignHCenter);
    binaryColumn->addWidget(m_binary);
    binaryColumn->addStretch(1);
    m_binary->setAlignment(Qt::AlignHCenter);
    m_binary->setWordWrap(true);
    m_binary->setTextFormat(Qt::PlainText);
    m_binary->setFont(scaledFont(font(), 11));

    for (QWidget *page : {static_cast<QWidget *>(m_code), static_cast<QWidget *>(m_markdown),
                          static_cast<QWidget *>(m_imageArea), static_cast<QWidget *>(m_imageError), m_binaryView})
        m_stack->addWidget(page);
}

QWidget *FileViewer::current() const
{
    return m_stack->currentWidget();
}

void FileViewer::display(const FileContent &content, bool showSource, std::optional<int> line,
                         const std::shared_ptr<QTextDocument> &draft, const MarkdownText::Context &markdown, bool dark)
{
    m_dark = dark;
    m_choice = FileViewerModel::choose(content, showSource, line, draft != nullptr);
    const QString note = FileViewerModel::truncationNote(content);
    m_note->setText(note);
    m_note->setVisible(!note.isEmpty());
    tintRole(m_note, QPalette::Window, DesignColors::fill, dark);
    tintRole(m_note, QPalette::WindowText, DesignColors::textMuted, dark);
    for (QWidget *w : {static_cast<QWidget *>(m_code), static_cast<QWidget *>(m_markdown)}) {
        QPalette look = w->palette();
        look.setColor(QPalette::Base, DesignColors::background.resolve(dark));
        look.setColor(QPalette::Text, DesignColors::text.resolve(dark));
        QColor marked = DesignColors::accent.resolve(dark);
        marked.setAlphaF(0.3f);
        look.setColor(QPalette::Highlight, marked);
        look.setColor(QPalette::HighlightedText, DesignColors::text.resolve(dark));
        w->setPalette(look);
    }

    switch (m_choice.presentation) {
    case Presentation::code:
        // choose() sets editable exactly when there is a draft, and then gives no line, so the
        // view gets either a document to edit or a line to reveal.
        m_code->showText(content.text.value_or(QString()), content.path, m_choice.line,
                         m_choice.editable ? draft : nullptr, dark);
        m_stack->setCurrentWidget(m_code);
        return;
    case Presentation::markdown: {
        // The same page keeps the reader's place.
        m_markdown->display(content.text.value_or(QString()), markdown);
        m_stack->setCurrentWidget(m_markdown);
        return;
    }
    case Presentation::image:
        showImage(content.data.value_or(QByteArray()));
        return;
    case Presentation::web:
        if (!m_web) {
            m_web = new WebFileView;
            m_stack->addWidget(m_web);
        }
        tintRole(m_web, QPalette::Base, DesignColors::background, dark);
        m_web->setDark(dark);
        m_web->load(content.kind() == FileKind::svg ? FileViewerModel::svgPage(content.text.value_or(QString()))
                                                    : content.text.value_or(QString()));
        m_stack->setCurrentWidget(m_web);
        return;
    case Presentation::pdf:
        if (!m_pdf) {
            m_pdf = new PdfFileView;
            m_stack->addWidget(m_pdf);
        }
        m_pdf->display(content.data.value_or(QByteArray()));
        m_stack->setCurrentWidget(m_pdf);
        return;
    case Presentation::audio:
    case Presentation::video:
        if (!m_media) {
            m_media = new MediaFileView;
            m_stack->addWidget(m_media);
        }
        m_stack->setCurrentWidget(m_media);
        m_media->display(content.data.value_or(QByteArray()), content.path, m_choice.presentation == Presentation::video, dark);
        return;
    case Presentation::binary:
        break;
    }
    // Every other case has returned, so only a binary file reaches this point.
    m_binary->setText(FileViewerModel::binaryText(content));
    tintRole(m_binary, QPalette::WindowText, DesignColors::textMuted, dark);
    // QFontInfo gives the pixel size actually used, where QFont::pixelSize() is -1 for a font set
    // in points. The icon is 1.2 times that, cut to a whole number: 24 pixels give 28.
    m_binaryIcon->setPixmap(Icons::tinted(QStringLiteral("doc"), DesignColors::textFaint.resolve(dark),
                                          int(QFontInfo(scaledFont(font(), 22)).pixelSize() * 1.2), devicePixelRatioF()));
    m_stack->setCurrentWidget(m_binaryView);
}

// The decoded picture is kept with its bytes, so showing the same file again, for instance in the
// other theme, skips the decoding. After a failed decode m_picture is null and the same bytes are
// tried again.
void FileViewer::showImage(const QByteArray &bytes)
{
    if (bytes != m_pictureBytes || m_picture.isNull()) {
        m_pictureBytes = bytes;
        QBuffer buffer(&m_pictureBytes);
        QImageReader reader(&buffer);
        // Applies the orientation stored in the file, so the width and height used for the caption
        // and the fit are those of the turned picture.
        reader.setAutoTransform(true);
        // A picture that claims to be enormous is not decoded at all.
        reader.setAllocationLimit(256);
        // Undecodable bytes, or a picture over the limit, give a null image; it replaces the
        // previous picture, so fitImage() cannot draw a stale one.
        m_picture = reader.read();
    }
    tintRole(m_imageError, QPalette::WindowText, DesignColors::textMuted, m_dark);
    if (m_picture.isNull()) {
        m_stack->setCurrentWidget(m_imageError);
        return;
    }
    m_imageCaption->setText(FileViewerModel::imageSizeText(m_picture));
    tintRole(m_imageCaption, QPalette::WindowText, DesignColors::textFaint, m_dark);
    m_stack->setCurrentWidget(m_imageArea);
    fitImage();
}

void FileViewer::fitImage()
{
    if (m_picture.isNull())
        return;
    const double width = FileViewerModel::imageWidth(m_imageArea->viewport()->width(), m_picture.width());
    // With a viewport 432 wide and a 1600 by 900 picture, imageWidth() gives 400 and the size
    // becomes 400 by 225. A picture that fits keeps its own size.
    const QSize size = width >= m_picture.width() ? m_picture.size()
                                                  : QSize(int(width), int(width * m_picture.height() / m_picture.width()));
    // Scaled from the full picture each time, so repeated resizes lose no more detail. The pixmap
    // is made in device pixels, 800 by 450 for a size of 400 by 225 at a ratio of 2; setting that
    // ratio on it brings it back to the intended size on screen.
    QPixmap pixmap = QPixmap::fromImage(m_picture.scaled(size * devicePixelRatioF(), Qt::KeepAspectRatio,
                                                         Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(devicePixelRatioF());
    m_image->setPixmap(pixmap);
    m_image->setFixedSize(size);
}

void FileViewer::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // On another page nothing is fitted; showImage() does it when a picture comes up again.
    if (m_stack->currentWidget() == m_imageArea)
        fitImage();
}

} // namespace kestrel
