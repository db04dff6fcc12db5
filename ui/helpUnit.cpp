// The help window: the plain-text help in a read-only memo and a button
// that closes the window. The main window's help command fills the memo and
// shows the window modally.
#include "ui/helpUnit.h"

#include "platform/Resources.h"
#include "constants/constants.h"

ThelpForm* helpForm = nullptr;

ThelpForm::ThelpForm(TComponent* owner) : TForm(owner) {
  // A tool window at its designed place: small caption with a close box.
  BorderStyle = TBorderStyle::bsToolWindow;
  BorderIcons = {true, false, false};
  Position = TPosition::poDesigned;
  Left = 194;
  Top = 91;
  ClientWidth = 536;
  ClientHeight = 348;
  Color = clBtnFace;
  Font = TFont{"MS Sans Serif", -11, false, false, clWindowText};
  // The window sees every key first, but has no key handler of its own.
  KeyPreview = true;

  // The memo spans the width along the top and has the focus when the
  // window opens.
  helpMemo = new TMemo(this);
  helpMemo->SetBounds(0, 0, 536, 313);
  helpMemo->AlignTop = true;
  helpMemo->ReadOnly = true;
  helpMemo->ScrollBars = TScrollStyle::ssBoth;
  helpMemo->WordWrap = true;
  helpMemo->TabOrder = 0;

  okBtn = new TButton(this);
  okBtn->SetBounds(232, 320, 75, 25);
  okBtn->Caption = "OK";
  okBtn->ModalResult = mrOk;
  okBtn->TabOrder = 1;
  okBtn->OnKeyDown = TKeyEvent::Of<&ThelpForm::okBtnKeyDown>(this);
}

void ThelpForm::AfterConstruction() {
  TForm::AfterConstruction();
  Caption = LoadStr(constants::sHelpCaption);
}

// The button's own key handler: Esc closes the window, whatever the shift
// state, but only while the button has the focus (Esc in the memo does
// nothing).
void ThelpForm::okBtnKeyDown(TObject*, Word& Key, TShiftState) {
  if (Key == VK_ESCAPE) ModalResult = mrOk;
}
