#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace kestrel {

namespace WebPreview {
class Interceptor;
}

// An HTML page or an SVG drawing, shown strictly offline: the page runs no script, fetches
// nothing, keeps nothing, and a link the user clicks never replaces it (web and mail links go
// to the system's programs, others do nothing). Where the page is transparent the palette's
// base colour shows.
class WebFileView : public QWidget {
    Q_OBJECT
public:
    explicit WebFileView(QWidget *parent = nullptr);
    ~WebFileView() override;

    // What shows where a page cannot be: too long to hand to the engine, or a load or renderer
    // that failed. The next page tries again.
    static inline const QString unavailablePage =
        QStringLiteral("<p style=\"font:13px sans-serif;color:gray\">Preview unavailable.</p>");

    // The same page again changes nothing: the reader keeps the place.
    void load(const QString &html);
    // The page on screen is unavailablePage in place of the one asked for.
    bool showsUnavailable() const { return m_unavailable; }

    QWebEngineView *view() const { return m_view; }
    // Where clicked web and mail links go; the system's default programs unless a test says.
    std::function<void(const QUrl &)> openExternally;

Q_SIGNALS:
    void loaded(bool ok);

protected:
    void changeEvent(QEvent *event) override;

private:
    QWebEngineProfile *m_profile;
    WebPreview::Interceptor *m_interceptor;
    QWebEngineView *m_view;
    QWebEnginePage *m_page;
    std::optional<QString> m_shown;
    void showUnavailable();
    bool m_unavailable = false;
    // The view's own load of the page asked for is under way.
    bool m_loading = false;
};

} // namespace kestrel
