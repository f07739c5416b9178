/*
 * Wraps the engine's web view, or shows the load error in its place. Pages go straight through
 * load(), while dark mode and palette changes meet in applyLook(), which sends the base colour and
 * the dark flag together. Calls that need the page do nothing, or return false or null, when there
 * is none.
 */
#include "desktop/files/webfileview.h"

#include "desktop/engines/previewengines.h"
#include "desktop/files/previewmissing.h"
#include "desktop/style/alertbox.h"

#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace kestrel {

WebFileView::WebFileView(QWidget *parent) : WebFileView(engines::loaded(), parent) {}

WebFileView::WebFileView(const engines::Loaded &engines, QWidget *parent)
    : QWidget(parent), openExternally([](const QUrl &url) { return QDesktopServices::openUrl(url); })
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (!engines.engines) {
        m_missing = previewMissingLabel(engines.error);
        layout->addWidget(m_missing);
        return;
    }
    m_page = engines.engines->makeWebView(this);
    m_page->loaded = [this](bool ok) { Q_EMIT loaded(ok); };
    // The public handler is looked up at each click, so one assigned after construction takes
    // effect. If it returns false the user is told the address was not opened; an empty handler
    // drops the link silently.
    m_page->openExternally = [this](const QUrl &url) {
        if (openExternally && !openExternally(url))
            showUnopenedAddress(url, this);
    };
    layout->addWidget(m_page->widget());
    // Gives the page its colours before the first load().
    applyLook();
}

void WebFileView::load(const QString &html)
{
    if (m_page)
        m_page->load(html);
}

bool WebFileView::showsUnavailable() const
{
    return m_page && m_page->showsUnavailable();
}

void WebFileView::setDark(bool dark)
{
    m_dark = dark;
    applyLook();
}

QWidget *WebFileView::engineView() const
{
    return m_page ? m_page->engineView() : nullptr;
}

void WebFileView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The page's background follows the pane's, light or dark.
    if (event->type() == QEvent::PaletteChange)
        applyLook();
}

void WebFileView::applyLook()
{
    if (m_page)
        m_page->setLook(palette().color(QPalette::Base), m_dark);
}

} // namespace kestrel
