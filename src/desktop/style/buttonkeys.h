#pragma once

class QWidget;

namespace kestrel {

// Return and Enter press the focused push or tool button inside `holder` (a card, a sheet), as
// Space does: outside a dialog Qt's buttons take Space alone, and inside one Return goes to the
// default button whatever has the keyboard, unless that is a push button.
void pressFocusedButtonOnReturn(QWidget *holder);

} // namespace kestrel
