#pragma once

#include "desktop/engines/previewengines.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QStackedLayout;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class QWindow;

namespace kestrel {

namespace WebPreview {
class Interceptor;
}

// The web engine's side of a web preview: an off-the-record profile whose every fetch but the
// page's own goes through `WebPreview::blocksFetch`, and a page that navigates only to itself.
// Where the page is transparent the pane's background shows.
//
// The engine draws through OpenGL, and a window whose widgets draw without it is made anew by Qt
// (its native window destroyed and created again, black meanwhile) once such a view joins it. So
// the page lives in a window of its own, `surface`, shown inside the pane as a native child: the
// window around it never takes OpenGL and is never remade, and a window that shows no page maps
// no GL driver.
class OfflineWebView : public QWidget, public engines::WebView {
public:
    explicit OfflineWebView(QWidget *parent = nullptr);
    ~OfflineWebView() override;

    // What shows where a page cannot be: too long to hand to the engine, or a load or renderer
    // that failed. The next page tries again.
    static inline const QString unavailablePage =
        QStringLiteral("<p style=\"font:13px sans-serif;color:gray\">Preview unavailable.</p>");

    QWidget *widget() override { return this; }
    QWidget *engineView() override;
    void load(const QString &html) override;
    bool showsUnavailable() const override { return m_unavailable; }
    void setLook(const QColor &background, bool dark) override;

    // A click or key press on the page within the last second.
    bool userActedLately() const;
    // The window the page is drawn in, a native child of the pane's window.
    QWidget *surface() const { return m_surface; }
    // A widget of the window stands over the page: a still picture of it shows instead.
    bool showsStill() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void showUnavailable();
    // Puts the page's window into the frame, once.
    void placeSurface();
    // Follows the widgets of the page's window that may come to stand over the page.
    void watchWindow();
    bool covered() const;
    void updateCover();
    void finished(bool ok);

    // The page's own top-level widget, whose native window sits in `m_frame`, a plain window the
    // pane holds. Between the two, the keyboard goes to the page, where a native child of the
    // pane's own window would hand it to that window's focused widget.
    QWidget *m_surface;
    QWindow *m_frame;
    // A native window draws over every widget of its window, the command palette's dimmed cover
    // too: while one stands over the page, the page shows as a picture drawn like any widget.
    QStackedLayout *m_stack;
    QWidget *m_container;
    QLabel *m_still;
    QList<QPointer<QWidget>> m_watched; // the page's ancestors

    bool m_coverQueued = false;
    QWebEngineProfile *m_profile;
    WebPreview::Interceptor *m_interceptor;
    QWebEngineView *m_view;
    QWebEnginePage *m_page;
    std::optional<QString> m_shown;
    bool m_unavailable = false;
    // The view's own load of the page asked for is under way.
    bool m_loading = false;
    std::optional<bool> m_dark;
    QPointer<QWidget> m_input;
    QElapsedTimer m_lastInput;
};

} // namespace kestrel
