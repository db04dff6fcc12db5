/*
 * Holds the state of the window controls and passes property changes on toward the screen. Labels
 * and combo boxes first bring their size or selection into line, then the base class hands the
 * change to the owning form; menu items notify the form's peer themselves. Sizing a label measures
 * its text through the backend, so one must be installed before the caption or font of an
 * auto-sized label changes.
 */
#include "platform/Controls.h"

#include "platform/Backend.h"
#include "platform/Forms.h"

TControl::TControl(TComponent* owner)
    : TComponent(owner),
      Caption(this, TPropId::Caption),
      Enabled(this, TPropId::Enabled, true),
      Visible(this, TPropId::Visible, true),
      Font(this, TPropId::Font),
      Color(this, TPropId::Color, clBtnFace),
      TabOrder(this, TPropId::TabOrder, -1),
      form_(dynamic_cast<TForm*>(owner)) {
  // With an owner that is no form, form_ stays null: changes go nowhere and CanUse is false.
  if (form_) form_->AddControl(this);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  BoundsChanged();
  PropertyChanged(TPropId::Bounds);
}

bool TControl::CanUse() const {
  return Enabled && Visible && form_ && form_->Visible() && form_->Usable();
}

void TControl::PropertyChanged(TPropId id) {
  if (form_) form_->ControlChanged(*this, id);
}

TLabel::TLabel(TComponent* owner) : TControl(owner), Alignment(this, TPropId::Alignment, TAlignment::taLeftJustify) {}

void TLabel::PropertyChanged(TPropId id) {
  if (id == TPropId::Caption || id == TPropId::Font) AdjustBounds();
  TControl::PropertyChanged(id);
}

void TLabel::AdjustBounds() {
  if (!AutoSize || WordWrap) return;
  TSize size = Backend().MeasureText(Font, Caption);
  // Right() must be read before SetBounds replaces the old width: left 100 and width 50 with a
  // text 80 wide give 150 - 80 = 70.
  int left = Left();
  // A right-aligned label keeps its right edge and grows to the left.
  if (Alignment == TAlignment::taRightJustify) left = Right() - size.cx;
  SetBounds(left, Top(), size.cx, size.cy);
}

TButton::TButton(TComponent* owner) : TControl(owner) {}

void TButton::Click() {
  if (ModalResult != mrNone && ParentForm()) ParentForm()->ModalResult = ModalResult;
  OnClick(this);
}

TCheckBox::TCheckBox(TComponent* owner) : TControl(owner), Checked(this, TPropId::Checked, false) {}

TComboBox::TComboBox(TComponent* owner)
    : TControl(owner), Items(this, TPropId::Items), ItemIndex(this, TPropId::ItemIndex, -1) {}

AnsiString TComboBox::Text() const {
  // ItemIndex itself is not range-checked, and Items[i] would throw for an index outside the list.
  int i = ItemIndex;
  return i >= 0 && i < Items.Count() ? Items[i] : AnsiString();
}

// Resetting ItemIndex re-enters this method, so the form hears of the dropped selection before the
// changed list. With entry 4 selected and 3 items left, 4 >= 3 drops it.
void TComboBox::PropertyChanged(TPropId id) {
  // Emptying the list (or shortening it past the selection) drops the
  // selection.
  if (id == TPropId::Items && ItemIndex >= Items.Count()) ItemIndex = -1;
  if (id == TPropId::Items && Items.Count() == 0) ItemIndex = -1;
  TControl::PropertyChanged(id);
}

TMemo::TMemo(TComponent* owner) : TControl(owner), Lines(this, TPropId::Lines) {}

TImage::TImage(TComponent* owner) : TControl(owner), Picture(this, TPropId::Picture) {}

TMenuItem::TMenuItem(TComponent* owner)
    : TComponent(owner), Caption(this, TPropId::Caption), Enabled(this, TPropId::Enabled, true) {}

void TMenuItem::Click() { OnClick(this); }

void TMenuItem::PropertyChanged(TPropId id) {
  if (auto* form = dynamic_cast<TForm*>(Owner()); form && form->Peer()) form->Peer()->MenuChanged(*this, id);
}

TMainMenu::TMainMenu(TComponent* owner) : TComponent(owner) {}
