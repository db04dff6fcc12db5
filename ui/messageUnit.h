// The alert window: one window shared by every alert, with a text and a
// single button whose action the main window sets before each alert.
#pragma once

#include "platform/Forms.h"

class TbreakForm : public TForm {
 public:
  explicit TbreakForm(TComponent* owner);

  TLabel* txtLabel;
  TImage* Image;
  TButton* yesBtn;
  // Run when the operator presses yesBtn, with the alert window as sender.
  TNotifyEvent OnYes;

  // The text, and "TAK" on the button.
  void SetMessage(const AnsiString& Text);
  void SetMessageAndButton(const AnsiString& Text, const AnsiString& ButtonCaption);

  void yesBtnClick(TObject* Sender);
  void FormKeyDown(TObject* Sender, Word& Key, TShiftState Shift);
  void FormClose(TObject* Sender, TCloseAction& Action);

 private:
  // Keeps the text inside the window: it grows to fit a longer text.
  void FitText();
};

extern TbreakForm* breakForm;
