#pragma once

#include <QString>

class QMessageBox;
class QUrl;
class QWidget;

namespace kestrel {

// A warning box whose title is both its window title and its bold line, wide enough for the
// window manager to show that title whole beside its own buttons and icon.
QMessageBox *alertBox(const QString &title, QWidget *parent);

// Says in the window that the system's launcher took nothing for a web or mail address (no
// launcher, or none set for its kind): a box with one OK that goes away by itself.
QMessageBox *showUnopenedAddress(const QUrl &url, QWidget *parent);

} // namespace kestrel
