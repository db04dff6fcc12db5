// The alert window: one window shared by every alert, with a text and a
// single button whose action the main window sets before each alert.
#pragma once

#include "platform/Forms.h"

class TbreakForm : public TForm {
 public:
  explicit TbreakForm(TComponent* owner);

  TLabel* txtLabel;
  // Why, and what the operator can do, under the text, in the window's
  // normal face, where an alert has a reason to give; hidden otherwise.
  TLabel* reasonLabel;
  TImage* Image;
  TButton* yesBtn;
  // Run when the operator presses yesBtn, with the alert window as sender.
  TNotifyEvent OnYes;
  // Run once the operator has closed the alert, by its button, Escape or
  // its close box, after it is hidden.
  TNotifyEvent OnClosed;

  // The text, and "TAK" on the button.
  void SetMessage(const AnsiString& Text);
  // Each sets the alert anew: no reason is shown until SetReason.
  void SetMessageAndButton(const AnsiString& Text, const AnsiString& ButtonCaption);
  // The reason under the text, wrapped to a width that reads well; empty:
  // none.
  void SetReason(const AnsiString& Reason);

  void yesBtnClick(TObject* Sender);
  void FormKeyDown(TObject* Sender, Word& Key, TShiftState Shift);
  void FormClose(TObject* Sender, TCloseAction& Action);

 private:
  // Keeps the text inside the window: it grows to fit a longer text.
  void FitText();
  void CloseByOperator();
};

extern TbreakForm* breakForm;
