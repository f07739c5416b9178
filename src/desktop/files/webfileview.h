#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;

namespace kestrel {

namespace engines {
class WebView;
struct Loaded;
}

// An HTML page or an SVG drawing, shown strictly offline: scripts run, but the page fetches
// nothing, keeps nothing, and a link the user clicks never replaces it (web and mail links go
// to the system's programs, others do nothing). Where the page is transparent the palette's
// base colour shows; a page that sets no colours of its own takes the window's scheme. The
// page itself is the previews module's; where that cannot be loaded, the reason shows instead.
class WebFileView : public QWidget {
    Q_OBJECT
public:
    explicit WebFileView(QWidget *parent = nullptr);
    // `engines`: where the page comes from; this process's previews module unless a test says.
    explicit WebFileView(const engines::Loaded &engines, QWidget *parent = nullptr);

    // The same page again changes nothing: the reader keeps the place.
    void load(const QString &html);
    // The page on screen is "Preview unavailable." in place of the one asked for.
    bool showsUnavailable() const;
    // The window is dark: set before the page is loaded, or the page is drawn again.
    void setDark(bool dark);

    // The engine's own view (a QWebEngineView); none without the previews module.
    QWidget *engineView() const;
    // The sentence shown where the previews module could not be loaded; none where it was.
    QLabel *missing() const { return m_missing; }
    // Where clicked web and mail links go; the system's default programs unless a test says.
    // False when nothing took the address, which the view then says.
    std::function<bool(const QUrl &)> openExternally;

Q_SIGNALS:
    void loaded(bool ok);

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    engines::WebView *m_page = nullptr;
    QLabel *m_missing = nullptr;
    bool m_dark = false;
};

} // namespace kestrel
