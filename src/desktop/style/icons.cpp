/*
 * Turns the symbol names used by the views into icons and pixmaps through one fixed table. Lookups
 * go through find(), and a name the table lacks ends as a null icon or pixmap. symbol() and
 * rowSymbol() try the desktop theme first, while bundled() and tinted() keep to the drawings in
 * the resources; rowSymbol() falls back on tinted(). Tinted pixmaps sit in one cache shared by all
 * callers without a lock, so those two functions belong on the GUI thread.
 */
#include "desktop/style/icons.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPointer>

#include <unordered_map>

namespace kestrel::Icons {

// Built on the first call and constant afterwards, so pointers into it stay valid. Rows may share
// a theme name: four symbols map to view-refresh and can look alike under a theme, though their
// bundled drawings differ.
const QList<Symbol> &table()
{
    static const QList<Symbol> symbols = {
        {"iphone.gen3.radiowaves.left.and.right", "network-transmit-receive", "phone-waves"},
        {"ellipsis.circle", "content-loading", "ellipsis-circle"},
        {"exclamationmark.circle", "dialog-error", "exclamation-circle"},
        {"iphone.gen3", "phone", "phone"},
        {"macbook", "computer-laptop", "laptop"},
        {"desktopcomputer", "computer", "laptop"},
        {"checkmark.circle.fill", "emblem-ok", "check-circle"},
        {"checkmark.seal.fill", "emblem-default", "check-seal"},
        {"exclamationmark.triangle", "dialog-warning", "warning-triangle"},
        {"icloud.slash", "network-offline", "cloud-slash"},
        {"plus.bubble", "mail-message-new", "plus-bubble"},
        {"clock.badge", "appointment-soon", "clock-badge"},
        {"wrench.and.screwdriver", "preferences-system", "wrench"},
        {"cpu", "cpu", "cpu"},
        {"wifi.exclamationmark", "network-error", "wifi-exclamation"},
        {"chevron.right", "go-next", "chevron-right"},
        {"plus", "list-add", "plus"},
        {"ellipsis", "view-more", "ellipsis"},
        {"arrow.clockwise", "view-refresh", "arrow-clockwise"},
        {"sidebar.right", "view-right-pane", "sidebar-right"},
        {"bubble.left.and.text.bubble.right", "im-message-new", "bubbles"},
        {"command", "system-run", "command"},
        {"sun.max", "weather-clear", "sun"},
        {"doc.text", "text-x-generic", "doc-text"},
        {"checkmark.shield", "security-high", "check-shield"},
        {"magnifyingglass", "edit-find", "magnifier"},
        {"xmark.circle.fill", "edit-clear", "xmark-circle"},
        {"doc", "text-x-generic", "doc"},
        {"arrow.triangle.2.circlepath", "view-refresh", "arrows-sync"},
        {"arrow.triangle.2.circlepath.circle.fill", "view-refresh", "arrows-sync-circle"},
        {"arrow.clockwise.circle.fill", "view-refresh", "arrow-clockwise-circle"},
        // The file rows' symbols: the desktop's own icons for the file's kind where it has them.
        {"photo", "image-x-generic", "photo"},
        {"waveform", "audio-x-generic", "waveform"},
        {"film", "video-x-generic", "film"},
        {"doc.richtext", "x-office-document", "doc-richtext"},
        {"doc.badge.gearshape", "text-x-generic-template", "doc-gear"},
        {"globe", "text-html", "globe"},
        {"archivebox", "package-x-generic", "archivebox"},
        {"chevron.left.forwardslash.chevron.right", "text-x-script", "code"},
        {"folder", "folder", "folder"},
        {"folder.fill", "folder-open", "folder-fill"},
        // The media preview's play and pause.
        {"play.fill", "media-playback-start", "play"},
        {"pause.fill", "media-playback-pause", "pause"},
    };
    return symbols;
}

namespace {

// Exact, case-sensitive scan in table order, giving nullptr for an unknown name.
const Symbol *find(const QString &name)
{
    for (const Symbol &s : table()) {
        if (name == QLatin1StringView(s.symbol))
            return &s;
    }
    return nullptr;
}

// The row for "command" gives ":/kestrel/icons/command.svg".
QIcon bundledIcon(const Symbol &s)
{
    return QIcon(QStringLiteral(":/kestrel/icons/") + QLatin1StringView(s.bundled) + QStringLiteral(".svg"));
}

} // namespace

QIcon symbol(const QString &name)
{
    const Symbol *s = find(name);
    if (!s)
        return {};
    return QIcon::fromTheme(QLatin1StringView(s->themeName), bundledIcon(*s));
}

QPixmap tinted(const QString &name, const QColor &color, int side, qreal scale)
{
    // Rows paint their symbols on every frame; each drawing is parsed and rendered once per
    // size and colour. Few symbols in few colours and sizes are in use at once, so the bound
    // only guards against a caller that varies them without end.
    struct Key {
        // The 64-bit colour includes alpha, so two opacities of one colour are separate entries.
        QString name;
        QRgba64 color;
        int side;
        qreal scale;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key &k) const
        {
            // Takes in the same four fields that == compares, so equal keys hash alike.
            return qHashMulti(0, k.name, quint64(k.color), k.side, k.scale);
        }
    };
    // Owned by the application, so the pixmaps go before it does.
    struct Rendered : QObject {
        using QObject::QObject;
        std::unordered_map<Key, QPixmap, KeyHash> pixmaps;
    };
    // QPointer turns null when the application deletes the object, so a later call builds a new
    // cache instead of using a dangling one.
    static QPointer<Rendered> cache;
    if (!cache)
        cache = new Rendered(QCoreApplication::instance());
    auto &rendered = cache->pixmaps;
    constexpr size_t renderedLimit = 256;
    const Key key{name, color.rgba64(), side, scale};
    if (const auto it = rendered.find(key); it != rendered.end())
        return it->second;
    // `side` is in logical units: 16 at scale 2 asks for 32 device pixels. An unknown name gives a
    // null pixmap, which cannot be painted on but is still cached.
    QPixmap pixmap = bundled(name).pixmap(QSize(side, side), scale);
    if (!pixmap.isNull()) {
        QPainter painter(&pixmap);
        // SourceIn keeps the drawing's coverage and replaces its colours, so soft edges survive
        // the tint.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // rect() is in device pixels but the painter works in logical ones; above scale 1 the fill
        // overshoots and is clipped.
        painter.fillRect(pixmap.rect(), color);
    }
    // The whole cache goes at once: the 257th distinct key finds 256 entries and becomes the only
    // one. Pixmaps already handed out stay valid, since each copy shares ownership of its data.
    if (rendered.size() >= renderedLimit)
        rendered.clear();
    rendered.emplace(key, pixmap);
    return pixmap;
}

QPixmap rowSymbol(const QString &name, const QColor &color, int side, qreal scale)
{
    const Symbol *s = find(name);
    // A theme icon keeps its own colours, so `color` counts only on the fallback path.
    if (s && QIcon::hasThemeIcon(QLatin1StringView(s->themeName)))
        return QIcon::fromTheme(QLatin1StringView(s->themeName)).pixmap(QSize(side, side), scale);
    return tinted(name, color, side, scale);
}

QIcon bundled(const QString &name)
{
    const Symbol *s = find(name);
    return s ? bundledIcon(*s) : QIcon();
}

} // namespace kestrel::Icons
