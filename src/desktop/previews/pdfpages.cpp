#include "desktop/previews/pdfpages.h"

#include <QBuffer>
#include <QPdfDocument>
#include <QPdfView>
#include <QScrollBar>
#include <QVBoxLayout>

namespace kestrel {

PdfPagesView::PdfPagesView(QWidget *parent)
    : QWidget(parent), m_buffer(new QBuffer), m_document(new QPdfDocument), m_view(new QPdfView)
{
    m_view->setPageMode(QPdfView::PageMode::MultiPage);
    m_view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    m_view->setDocument(m_document);
    m_view->setFrameShape(QFrame::NoFrame);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
}

PdfPagesView::~PdfPagesView()
{
    // The view's render thread reads the document, which reads the buffer: each goes before
    // what it reads. Deleting the view waits for a page it is still drawing.
    delete m_view;
    delete m_document;
    delete m_buffer;
}

void PdfPagesView::display(const QByteArray &bytes)
{
    if (m_loaded && bytes == m_bytes)
        return;
    m_loaded = true;
    m_bytes = bytes;
    // A page of the old document may be drawing on the render thread: the view lets go of it
    // (which waits for that page) before the old document and its bytes go.
    auto *buffer = new QBuffer;
    buffer->setData(m_bytes);
    buffer->open(QIODevice::ReadOnly);
    auto *document = new QPdfDocument;
    // Bytes that are no PDF leave the view empty.
    document->load(buffer);
    m_view->setDocument(document);
    // A new document is read from its first page.
    m_view->verticalScrollBar()->setValue(0);
    m_view->horizontalScrollBar()->setValue(0);
    delete m_document;
    delete m_buffer;
    m_document = document;
    m_buffer = buffer;
}

int PdfPagesView::pageCount() const
{
    return m_document->pageCount();
}

const QObject *PdfPagesView::document() const
{
    return m_document;
}

QAbstractScrollArea *PdfPagesView::view() const
{
    return m_view;
}

} // namespace kestrel
