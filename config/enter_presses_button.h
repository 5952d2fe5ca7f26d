#pragma once
// A focused push button is pressed with Enter as well as with Space. Outside a dialog Qt presses it
// with Space only; inside one, Enter would go to the dialog's default button rather than to the button
// the keyboard user stands on.

class QPushButton;

namespace zandrel {

void press_on_enter(QPushButton* button);

} // namespace zandrel
