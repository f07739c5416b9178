#pragma once

#include <QByteArray>
#include <QWidget>

class QAbstractScrollArea;
class QLabel;

namespace kestrel {

namespace engines {
class PdfPages;
struct Loaded;
}

// A PDF's pages in one continuous column, fitted to the width. The same bytes again keep the
// reader's place and zoom; other bytes start a new document. The pages are the previews
// module's; where that cannot be loaded, the reason shows instead.
class PdfFileView : public QWidget {
    Q_OBJECT
public:
    explicit PdfFileView(QWidget *parent = nullptr);
    // `engines`: where the pages come from; this process's previews module unless a test says.
    explicit PdfFileView(const engines::Loaded &engines, QWidget *parent = nullptr);

    void display(const QByteArray &bytes);

    int pageCount() const;
    // The document shown, another after other bytes; none without the previews module.
    const QObject *document() const;
    QAbstractScrollArea *view() const;
    QLabel *missing() const { return m_missing; }

private:
    engines::PdfPages *m_pages = nullptr;
    QLabel *m_missing = nullptr;
};

} // namespace kestrel
