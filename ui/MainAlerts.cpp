// The transmission alerts: what the main window shows when the link
// reports a timeout, a stray byte or a link error, and the delayed modal
// alert of a port that did not open.
#include "platform/Resources.h"
#include "platform/SysUtils.h"
#include "ui/MainUnit.h"
#include "constants/constants.h"
#include "ui/messageUnit.h"

void TmainForm::ShowTimeoutAlert(TObject*) {
  breakForm->OnYes = TNotifyEvent::Of<&TmainForm::AbortByUser>(this);
  breakForm->SetMessage(LoadStr(constants::sMsgTimeout));
  breakForm->Show();
}

void TmainForm::HideAlert(TObject*) { WithdrawAlert(); }

void TmainForm::ShowStrayByteAlert(Byte Value) {
  if (State == wsIdle || State == wsStopping) return;
  breakForm->OnYes = TNotifyEvent::Of<&TmainForm::AbortByUser>(this);
  breakForm->SetMessage(Format(LoadStr(constants::sMsgStrayByte), static_cast<int>(Value)));
  breakForm->Show();
}

void TmainForm::ShowLinkErrorAlert(std::int32_t Code) {
  if (State == wsIdle || State == wsStopping) return;
  breakForm->OnYes = TNotifyEvent::Of<&TmainForm::AbortByUser>(this);
  breakForm->SetMessage(Format(LoadStr(constants::sMsgLinkError), ErrorText(Code)));
  breakForm->Show();
}

void TmainForm::messageTimerTimer(TObject*) {
  messageTimer->Enabled = false;
  // Already shown modally: it shows this very text.
  if (breakForm->Modal()) return;
  // A window shown non-modally (the unknown-motor alert, say) cannot be
  // made modal as it is: it is hidden and shown again, modally, so that the
  // operator has to acknowledge that no device answers.
  breakForm->Hide();
  breakForm->ShowModal();
  ShowSettingsNotice();
}

namespace {
AnsiString NoticeText() { return TMessage(N_("The settings could not be read.")).InPolish(); }
}  // namespace

// The notice of unread settings shares the alert window with the other
// alerts: it waits while another alert is on screen, comes back when one
// took its place before the operator read it, and is done once the operator
// has closed it.
void TmainForm::ShowSettingsNotice() {
  if (SettingsNotice.Empty() || breakForm->Visible()) return;
  breakForm->OnYes = nullptr;
  breakForm->SetMessageAndButton(NoticeText(), LoadStr(constants::sCloseCaption));
  breakForm->SetReason(SettingsNotice.InPolish());
  breakForm->Show();
}

void TmainForm::AlertClosed(TObject*) {
  if (breakForm->txtLabel->Caption.Get() == NoticeText())  // the notice was closed
    SettingsNotice = {};
  else if (!breakForm->Modal())  // after a modal alert, messageTimerTimer shows it
    ShowSettingsNotice();
}

// An alert the program takes back (the wait is over, the series stopped);
// an unread notice is shown (again).
void TmainForm::WithdrawAlert() {
  breakForm->Hide();
  ShowSettingsNotice();
}
