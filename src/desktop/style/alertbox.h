#pragma once

#include <QString>

class QMessageBox;
class QWidget;

namespace kestrel {

// A warning box whose title is both its window title and its bold line, wide enough for the
// window manager to show that title whole beside its own buttons and icon.
QMessageBox *alertBox(const QString &title, QWidget *parent);

} // namespace kestrel
