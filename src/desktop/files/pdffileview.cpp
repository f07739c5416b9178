#include "desktop/files/pdffileview.h"

#include <QBuffer>
#include <QPdfDocument>
#include <QPdfView>
#include <QVBoxLayout>

namespace kestrel {

PdfFileView::PdfFileView(QWidget *parent)
    : QWidget(parent), m_buffer(new QBuffer(this)), m_document(new QPdfDocument(this)), m_view(new QPdfView)
{
    m_view->setPageMode(QPdfView::PageMode::MultiPage);
    m_view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    m_view->setDocument(m_document);
    m_view->setFrameShape(QFrame::NoFrame);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
}

void PdfFileView::display(const QByteArray &bytes)
{
    if (m_loaded && bytes == m_bytes)
        return;
    m_loaded = true;
    m_bytes = bytes;
    m_document->close();
    m_buffer->close();
    m_buffer->setData(m_bytes);
    m_buffer->open(QIODevice::ReadOnly);
    // Bytes that are no PDF leave the view empty.
    m_document->load(m_buffer);
}

} // namespace kestrel
