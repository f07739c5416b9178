#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kestrel {

// The symbols the views name, as icons: the desktop theme's icon of the matching freedesktop
// name when it has one, else the bundled drawing, so every symbol shows with or without a theme.
namespace Icons {

struct Symbol {
    const char *symbol;   // the name the views use
    const char *themeName; // the freedesktop icon name
    const char *bundled;  // the file under :/kestrel/icons
};

// Every symbol the desktop uses.
const QList<Symbol> &table();

// An empty icon for a name the table does not hold.
QIcon symbol(const QString &name);
// The bundled drawing alone, whatever the theme: where a view's tint must show.
QIcon bundled(const QString &name);
// The bundled drawing in one colour, `side` points square: the workspace's line symbols take
// the colour of the text beside them.
QPixmap tinted(const QString &name, const QColor &color, int side, qreal scale = 1.0);
// A file row's or a media button's symbol: the desktop theme's own icon when it has one, else the
// bundled drawing in `color`.
QPixmap rowSymbol(const QString &name, const QColor &color, int side, qreal scale = 1.0);

} // namespace Icons

} // namespace kestrel
