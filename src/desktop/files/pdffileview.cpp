/*
 * Holds either the engine's page view or a label with the load error, chosen once in the
 * constructor. The other pointer stays null, so the later calls test m_pages and fall back to
 * doing nothing, 0 or null.
 */
#include "desktop/files/pdffileview.h"

#include "desktop/engines/previewengines.h"
#include "desktop/files/previewmissing.h"

#include <QVBoxLayout>

namespace kestrel {

PdfFileView::PdfFileView(QWidget *parent) : PdfFileView(engines::loaded(), parent) {}

PdfFileView::PdfFileView(const engines::Loaded &engines, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (engines.engines) {
        // The pages object is made with this view as parent and kept as a plain pointer; only its
        // widget goes into the layout.
        m_pages = engines.engines->makePdfPages(this);
        layout->addWidget(m_pages->widget());
    } else {
        m_missing = previewMissingLabel(engines.error);
        layout->addWidget(m_missing);
    }
}

void PdfFileView::display(const QByteArray &bytes)
{
    if (m_pages)
        m_pages->display(bytes);
}

int PdfFileView::pageCount() const
{
    return m_pages ? m_pages->pageCount() : 0;
}

const QObject *PdfFileView::document() const
{
    return m_pages ? m_pages->document() : nullptr;
}

QAbstractScrollArea *PdfFileView::view() const
{
    return m_pages ? m_pages->view() : nullptr;
}

} // namespace kestrel
