#pragma once

class QWidget;

namespace kestrel {

// Every focusable widget of the application shows a ring in the accent colour while it has the
// keyboard, whatever its style sheet draws (a flat chip draws no frame of its own): from the
// call on, for every window. The ring shows unless the widget took the keyboard from a click,
// so a click on a button does not light it, while a Tab, a shortcut or the keyboard coming back
// from a sheet or another window does.
void showFocusRings();

// `widget` draws its own ring (a field's border that lights up): it gets no other.
void keepOwnFocusRing(QWidget *widget);

} // namespace kestrel
