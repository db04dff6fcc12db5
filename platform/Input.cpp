#include "platform/Input.h"

namespace Input {

void Click(TButton& button) {
  if (!button.CanUse()) return;
  SafeCall([&] { button.Click(); });
}

void Pick(TComboBox& list, int index) {
  if (!list.CanUse() || index < 0 || index >= list.Items.Count()) return;
  SafeCall([&] {
    list.ItemIndex = index;
    list.OnChange(&list);
  });
}

void Toggle(TCheckBox& box) {
  if (!box.CanUse()) return;
  SafeCall([&] {
    box.Checked = !box.Checked;
    box.OnClick(&box);
  });
}

void ChooseMenu(TMenuItem& item) {
  auto* form = dynamic_cast<TForm*>(item.Owner());
  if (!item.Enabled || (form && (!form->Visible() || !form->Usable()))) return;
  SafeCall([&] { item.Click(); });
}

bool KeyDown(TForm& form, TControl* focused, Word key, TShiftState shift) {
  if (!form.Visible() || !form.Usable()) return false;
  Word k = key;
  bool clicked = false;
  SafeCall([&] {
    // With key preview the window sees every key before the focused control.
    if (form.KeyPreview) form.OnKeyDown(&form, k, shift);
    if (k != 0 && focused && focused->CanUse()) focused->OnKeyDown(focused, k, shift);
    // A focused button is pressed by Space, or by Enter without Shift, Ctrl
    // or Alt.
    auto* button = dynamic_cast<TButton*>(focused);
    bool plain = !shift.Shift && !shift.Ctrl && !shift.Alt;
    if (k != 0 && button && button->CanUse() && (k == VK_SPACE || (k == VK_RETURN && plain))) {
      clicked = true;
      button->Click();
    }
  });
  return k == 0 || clicked;
}

void CloseRequest(TForm& form) {
  if (!form.Visible() || !form.Usable()) return;
  SafeCall([&] { form.Close(); });
}

}  // namespace Input
