// The operator's input. The Qt backend turns mouse and keyboard events into
// these calls; tests call them directly. Each call does nothing when the
// control cannot be used (disabled, hidden, or behind a modal window), and
// runs the program's handlers through SafeCall.
#pragma once

#include "platform/Forms.h"

namespace Input {

void Click(TButton& button);
// Picks entry `index` of a drop-down list and raises its OnChange.
void Pick(TComboBox& list, int index);
void Toggle(TCheckBox& box);
void ChooseMenu(TMenuItem& item);

// A key pressed while `focused` (a control of `form`, or null) has the
// focus. With key preview the window sees the key first; then the focused
// control's OnKeyDown. Returns true when a handler consumed the key (set it
// to 0); the backend then gives it no default handling.
bool KeyDown(TForm& form, TControl* focused, Word key, TShiftState shift);

// The close box, Alt+F4 or the window manager asking to close.
void CloseRequest(TForm& form);

}  // namespace Input
