#pragma once

#include "desktop/files/fileviewermodel.h"
#include "desktop/text/markdowntext.h"

#include <QWidget>

#include <memory>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QTextDocument;

namespace kestrel {

class CodeView;
class MarkdownPage;
class MediaFileView;
class PdfFileView;
class WebFileView;

// One project file as the Files tab shows it: the code view, the rendered Markdown, the image
// with its size, or the sentence of a file without a preview, under the note of a file that
// was sent only in part. What it shows is FileViewerModel's choice.
class FileViewer : public QWidget {
    Q_OBJECT
public:
    explicit FileViewer(QWidget *parent = nullptr);

    // `draft`: present while the file is edited; the code view then edits it in place.
    void display(const FileContent &content, bool showSource, std::optional<int> line,
                 const std::shared_ptr<QTextDocument> &draft, const MarkdownText::Context &markdown, bool dark);

    FileViewerModel::Presentation presentation() const { return m_choice.presentation; }
    CodeView *code() const { return m_code; }
    MarkdownPage *markdown() const { return m_markdown; }
    QLabel *note() const { return m_note; }
    QLabel *imageCaption() const { return m_imageCaption; }
    QLabel *binarySentence() const { return m_binary; }
    QWidget *current() const;
    // Made when a file first needs them: each starts an engine of its own, from the previews
    // module, which is loaded then.
    WebFileView *web() const { return m_web; }
    PdfFileView *pdf() const { return m_pdf; }
    MediaFileView *media() const { return m_media; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void showImage(const QByteArray &bytes);
    void fitImage();

    FileViewerModel::Choice m_choice;
    bool m_dark = false;
    QLabel *m_note;
    QStackedWidget *m_stack;
    CodeView *m_code;
    MarkdownPage *m_markdown;
    QScrollArea *m_imageArea;
    QLabel *m_image;
    QLabel *m_imageCaption;
    QLabel *m_imageError;
    QImage m_picture;
    QByteArray m_pictureBytes;
    QWidget *m_binaryView;
    QLabel *m_binaryIcon;
    QLabel *m_binary;
    WebFileView *m_web = nullptr;
    PdfFileView *m_pdf = nullptr;
    MediaFileView *m_media = nullptr;
};

} // namespace kestrel
