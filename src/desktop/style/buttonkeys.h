#pragma once

class QWidget;

namespace kestrel {

// Return and Enter press the focused push or tool button inside `holder` (a card, a sheet), as
// Space does: outside a dialog Qt's buttons take Space alone, and inside one Return goes to the
// default button whatever has the keyboard, unless that is a push button.
void pressFocusedButtonOnReturn(QWidget *holder);

// Return and Enter open the menu of the focused menu button, anywhere in the application, as
// Space does: Qt's buttons open theirs on Space alone.
void openMenusOnReturn();

} // namespace kestrel
