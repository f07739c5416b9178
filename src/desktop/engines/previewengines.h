#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QColor>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractScrollArea;
class QImage;
class QObject;
class QWidget;

// The browser, PDF and media engines map well over 100 MB between them, so they live in a module
// of their own (libkestrel_previews.so) that the desktop loads the first time a preview or the
// code highlighter needs one: a window that shows none maps none of them. What crosses between
// the two is this header alone, plain interfaces with no signals, so the module needs no symbol
// of the program that loads it.
namespace kestrel::engines {

// An HTML page or an SVG drawing shown strictly offline: scripts run, but the page fetches
// nothing (no web, socket, FTP, file or blob address), keeps nothing, and a link the user clicks
// never replaces it (web and mail links go to `openExternally`, others do nothing).
class WebView {
public:
    virtual ~WebView() = default;
    // The page's widget, which the caller owns.
    virtual QWidget *widget() = 0;
    // The engine's own view (a QWebEngineView), for tests that look inside the page.
    virtual QWidget *engineView() = 0;
    // The same page again changes nothing: the reader keeps the place.
    virtual void load(const QString &html) = 0;
    virtual bool showsUnavailable() const = 0;
    // The pane's background, and whether the window is dark: a page that sets no colours of its
    // own is drawn in the window's scheme.
    virtual void setLook(const QColor &background, bool dark) = 0;

    std::function<void(bool ok)> loaded;
    std::function<void(const QUrl &)> openExternally;
};

// A PDF's pages in one continuous column, fitted to the width.
class PdfPages {
public:
    virtual ~PdfPages() = default;
    virtual QWidget *widget() = 0;
    // The same bytes again keep the reader's place; others start a new document at its top.
    virtual void display(const QByteArray &bytes) = 0;
    virtual int pageCount() const = 0;
    // The document shown; another one after other bytes.
    virtual const QObject *document() const = 0;
    virtual QAbstractScrollArea *view() const = 0;
};

// A media player for one file: the system's, from the module, or a test's own.
class MediaPlayer {
public:
    enum class Status { loading, loaded, invalid };
    virtual ~MediaPlayer() = default;
    virtual void open(const QUrl &file) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(double seconds) = 0;
    virtual Status status() const = 0;
    virtual bool playing() const = 0;
    // Seconds; 0 or less when unknown.
    virtual double duration() const = 0;
    virtual double position() const = 0;
    // Where pictures go, for a video (a `VideoFrames` sink).
    virtual void setVideoOutput(QObject *) {}
    // Puts the video's first picture on its output and rests there, paused at the start.
    virtual void showFirstFrame() {}

    // Told by the player; the one who holds it listens.
    std::function<void()> statusChanged;
    std::function<void()> playingChanged;
    std::function<void()> ended;
};

// Where a player's video frames go (its `sink()` is handed to `MediaPlayer::setVideoOutput`);
// each frame that holds a picture comes out as an image.
class VideoFrames {
public:
    virtual ~VideoFrames() = default;
    virtual QObject *sink() = 0;

    std::function<void(const QImage &)> frame;
};

class Engines {
public:
    // Raised whenever this header changes what crosses it.
    static constexpr int version = 1;

    virtual WebView *makeWebView(QWidget *parent) = 0;
    virtual PdfPages *makePdfPages(QWidget *parent) = 0;
    virtual std::unique_ptr<MediaPlayer> makePlayer() = 0;
    virtual std::unique_ptr<VideoFrames> makeVideoFrames() = 0;
    // highlight.js's markup for `code`, from the process's one hidden page; none for a language it
    // does not know, when it cannot run, or when a newer job of the same `owner` came first.
    virtual QFuture<std::optional<QString>> highlightMarkup(QString code, QString language, const QObject *owner) = 0;

protected:
    ~Engines() = default;
};

// The module's one entry point, looked up by this name.
using Entry = Engines *(*)(int version);
inline constexpr char entryName[] = "kestrel_preview_engines";

struct Loaded {
    // None when the module is missing or of another version.
    Engines *engines = nullptr;
    // Why there are none, for the person looking at the pane.
    QString error;
};

// Looks for the module in each folder in turn and loads the first found (for good).
Loaded loadFrom(const QStringList &folders);
// Where the module is looked for: beside the program.
QStringList moduleFolders();
// The engines of this process, loaded from `moduleFolders()` at the first call (a failure is
// logged once).
const Loaded &loaded();
inline Engines *load()
{
    return loaded().engines;
}
inline QString loadError()
{
    return loaded().error;
}

// The arguments to make the application object with: the program's own, then what the web
// engine must know before it starts (no sandbox where that cannot start, WebRTC off UDP, and the
// person's own QTWEBENGINE_CHROMIUM_FLAGS), which the engine alone reads there. Put in the
// environment instead, they would reach every program Kestrel starts. Lives as long as the
// application object.
class ApplicationArguments {
public:
    ApplicationArguments(int argc, char **argv);
    ApplicationArguments(const ApplicationArguments &) = delete;
    ApplicationArguments &operator=(const ApplicationArguments &) = delete;

    int &argc() { return m_argc; }
    char **argv() { return m_pointers.data(); }
    // What the engine is handed, for tests.
    const QByteArrayList &engineArguments() const { return m_engine; }

private:
    QByteArrayList m_engine;
    std::vector<char *> m_pointers;
    int m_argc = 0;
};

} // namespace kestrel::engines
