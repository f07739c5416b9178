#pragma once

#include "desktop/engines/previewengines.h"

#include <QByteArray>
#include <QWidget>

class QBuffer;
class QPdfDocument;
class QPdfView;

namespace kestrel {

// QtPdf's side of a PDF preview: the view, its document and the bytes it reads.
class PdfPagesView : public QWidget, public engines::PdfPages {
public:
    explicit PdfPagesView(QWidget *parent = nullptr);
    ~PdfPagesView() override;

    QWidget *widget() override { return this; }
    void display(const QByteArray &bytes) override;
    int pageCount() const override;
    const QObject *document() const override;
    QAbstractScrollArea *view() const override;

private:
    // Owned here rather than by Qt's children, so they go in the order the view needs.
    QByteArray m_bytes;
    bool m_loaded = false;
    QBuffer *m_buffer;
    QPdfDocument *m_document;
    QPdfView *m_view;
};

} // namespace kestrel
