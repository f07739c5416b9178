#pragma once

class QWidget;

namespace kestrel {

// The application's keys for buttons and windows, from the call on, for every window:
// - Return and Enter press the focused push or tool button as Space does, or open its menu
//   where Space would (Qt's buttons take Space alone). With the keyboard anywhere else, a
//   dialog's Return still goes to its default button.
// - Escape and Ctrl+W close the window they reach, unless it is a dialog (which answers Escape
//   itself) or one that stays (`staysOpenOnEscape`).
void installButtonKeys();

// `window` ignores Escape and Ctrl+W: closing it is a choice made by hand.
void staysOpenOnEscape(QWidget *window);

} // namespace kestrel
