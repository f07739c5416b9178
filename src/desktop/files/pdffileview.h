#pragma once

#include <QByteArray>
#include <QWidget>

class QBuffer;
class QPdfDocument;
class QPdfView;

namespace kestrel {

// A PDF's pages in one continuous column, fitted to the width. The same bytes again keep the
// reader's place and zoom; other bytes start a new document.
class PdfFileView : public QWidget {
    Q_OBJECT
public:
    explicit PdfFileView(QWidget *parent = nullptr);
    ~PdfFileView() override;

    void display(const QByteArray &bytes);

    QPdfDocument *document() const { return m_document; }
    QPdfView *view() const { return m_view; }

private:
    // Owned here rather than by Qt's children, so they go in the order the view needs.
    QByteArray m_bytes;
    bool m_loaded = false;
    QBuffer *m_buffer;
    QPdfDocument *m_document;
    QPdfView *m_view;
};

} // namespace kestrel
