// The module's entry: the engines the desktop asks for through its one plain interface.
#include "desktop/engines/previewengines.h"
#include "desktop/previews/highlightpage.h"
#include "desktop/previews/offlinewebview.h"
#include "desktop/previews/pdfpages.h"
#include "desktop/previews/systemplayer.h"

#include <QGuiApplication>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace kestrel {
namespace {

class ModuleEngines final : public engines::Engines {
public:
    engines::WebView *makeWebView(QWidget *parent) override { return new OfflineWebView(parent); }
    engines::PdfPages *makePdfPages(QWidget *parent) override { return new PdfPagesView(parent); }
    std::unique_ptr<engines::MediaPlayer> makePlayer() override { return std::make_unique<SystemPlayer>(); }
    std::unique_ptr<engines::VideoFrames> makeVideoFrames() override { return std::make_unique<SinkFrames>(); }
    QFuture<std::optional<QString>> highlightMarkup(QString code, QString language, const QObject *owner) override
    {
        if (HighlightPage *page = HighlightPage::shared())
            return page->markup(std::move(code), std::move(language), owner);
        QPromise<std::optional<QString>> none;
        none.start();
        none.addResult(std::nullopt);
        none.finish();
        return none.future();
    }
};

} // namespace
} // namespace kestrel

extern "C" Q_DECL_EXPORT kestrel::engines::Engines *kestrel_preview_engines(int version)
{
    if (version != kestrel::engines::Engines::version)
        return nullptr;
    static kestrel::ModuleEngines *engines = [] {
        // The engine shares one GL context with its views; made now, when the first page is
        // asked for, rather than at the application's start.
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            QtWebEngineQuick::initialize();
        return new kestrel::ModuleEngines;
    }();
    return engines;
}
