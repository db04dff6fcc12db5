// The work states: the operator's buttons and lists, the controller's
// acknowledgements, execution reports and manual moves, the countdown of a
// photo series and the stopping tail.
#include "platform/Diagnostics.h"
#include "platform/Encoding.h"
#include "platform/Resources.h"
#include "platform/SysUtils.h"
#include "ui/MainUnit.h"
#include "constants/constants.h"
#include "ui/messageUnit.h"

void TmainForm::UpdateControls() {
  const TWorkState s = State;
  const bool idle = s == wsIdle;
  discoverButton->Enabled = idle || s == wsNoDevice;
  startButton->Enabled = idle;
  stepButton->Enabled = idle || s == wsPaused;
  pauseButton->Enabled = (s == wsSeries || s == wsPaused) && MotionSent;
  pauseButton->Caption = LoadStr(s == wsPaused ? constants::sContinueCaption : constants::sPauseCaption);
  stopButton->Enabled = s >= wsSingleStep && s <= wsContinuous;
  continueButton->Enabled = idle;
  portCBox->Enabled = idle || s == wsNoDevice;
  for (TControl* c : std::initializer_list<TControl*>{stepCntCBox, cameraControlCBox, sharpnessCBox, cycleCBox,
                                                      breakCBox, speedCBox, delayCBox, directCBox})
    c->Enabled = idle;
  if (idle) {
    // The counters show the chosen photo count and pause again.
    remainStepLabel->Caption = stepCntCBox->Text();
    nextStepValueLabel->Caption = breakCBox->Text();
  }
}

bool TmainForm::OpenLink() {
  // The window shows its new state before the port opens: painting it then
  // never holds up the handling of the controller's first answer.
  Update();
  // Why the port did not open goes to standard error, for the user's
  // terminal or journal (the exception's text is the program's, in code
  // page 1250); where the serial layer tells why and what to do, the alert
  // says it too, under its own text.
  AnsiString reason;
  try {
    RS232Service->Connect();
    return true;
  } catch (const EVaCommError& e) {
    WriteDiagnostic(Cp1250ToUtf8OrAsIs(e.what()));
    reason = InPolish(e.Reason);
  } catch (const std::exception& e) {
    WriteDiagnostic(Cp1250ToUtf8OrAsIs(e.what()));
  } catch (...) {
  }
  State = wsNoDevice;
  UpdateControls();
  breakForm->OnYes = nullptr;
  breakForm->SetMessageAndButton(LoadStr(constants::sMsgNoDevice), LoadStr(constants::sCloseCaption));
  breakForm->SetReason(reason);
  // The alert is shown a second later, by messageTimerTimer.
  messageTimer->Enabled = true;
  return false;
}

void TmainForm::BeginStopping() {
  stepTimer->Enabled = false;
  State = wsStopping;
  UpdateControls();
  stoppingTimer->Enabled = true;  // a running tail is not lengthened
  StopRequested = true;
}

void TmainForm::FinishStopping() {
  stoppingTimer->Enabled = false;
  State = wsIdle;
  UpdateControls();
  WithdrawAlert();
}

void TmainForm::AbortByUser(TObject*) {
  RS232Service->ArmTimeout(false);
  if (State == wsContinuous) {
    BeginStopping();
    // The link stays open: the halt's acknowledgement changes nothing.
    RS232Service->SendHalt();
  } else {
    BeginStopping();
    RS232Service->Disconnect();
  }
}

void TmainForm::SendSetupNow() {
  RS232Service->SendSetup(RotationSpeed(), static_cast<Byte>(PhotoTime()), CameraMode());
}

void TmainForm::SendSingleStepNow() {
  auto size = static_cast<Word>(StepSize());
  if (IsRightward())
    RS232Service->SendStepRight(size);
  else
    RS232Service->SendStepLeft(size);
}

void TmainForm::SendSeriesStepNow() {
  auto size = static_cast<Word>(StepSize());
  if (IsRightward())
    RS232Service->SendSeriesStepRight(size);
  else
    RS232Service->SendSeriesStepLeft(size);
}

void TmainForm::SendRotationNow() {
  if (IsRightward())
    RS232Service->SendRotateRight(TurnCount());
  else
    RS232Service->SendRotateLeft(TurnCount());
}

// The port test: the window waits in wsStopping for the identification.
void TmainForm::discoverButtonClick(TObject*) {
  State = wsStopping;
  UpdateControls();
  if (OpenLink()) RS232Service->SendIdentify();
}

void TmainForm::portCBoxChange(TObject*) {
  RS232Service->Disconnect();
  RS232Service->SetPortName(portCBox->Text());
  State = wsIdentifying;
  UpdateControls();
  if (OpenLink()) RS232Service->SendIdentify();
}

void TmainForm::startButtonClick(TObject*) {
  State = wsSeries;
  StopRequested = false;
  StepsLeft = PhotoCount();
  MotionSent = false;
  if (OpenLink()) {
    SendSetupNow();
    UpdateControls();
  }
}

void TmainForm::stepButtonClick(TObject*) {
  StopRequested = false;
  if (State == wsIdle) {
    State = wsSingleStep;
    UpdateControls();
    MotionSent = false;
    if (OpenLink()) SendSetupNow();
  } else {
    // A step of the paused series: the link is open since the series began.
    State = wsPausedStep;
    UpdateControls();
    SendSeriesStepNow();
  }
}

void TmainForm::continueButtonClick(TObject*) {
  StopRequested = false;
  State = wsContinuous;
  MotionSent = false;
  if (OpenLink()) {
    SendSetupNow();
    UpdateControls();
  }
}

void TmainForm::pauseButtonClick(TObject*) {
  if (State == wsSeries) {
    // The next tick of stepTimer completes the pause; the seconds that were
    // left are dropped.
    State = wsPaused;
    pauseButton->Enabled = false;
    stopButton->Enabled = false;
    SecondsLeft = 0;
  } else if (State == wsPaused) {
    State = wsSeries;
    UpdateControls();
    stepTimer->Enabled = true;
  }
}

void TmainForm::stopButtonClick(TObject*) {
  if (State == wsPaused) {
    BeginStopping();
    RS232Service->Disconnect();
  } else if (State == wsContinuous) {
    AbortByUser(this);
    StopRequested = false;
  } else {
    // Taken at the next tick or execution report; a step in flight is
    // completed first.
    StopRequested = true;
  }
}

void TmainForm::stepCntCBoxChange(TObject*) { RefreshStepInfo(); }

void TmainForm::breakCBoxChange(TObject*) {
  SecondsLeft = PauseSeconds();
  nextStepValueLabel->Caption = IntToStr(SecondsLeft);
}

void TmainForm::CommandReceived() {
  if (State == wsSeries || State == wsPaused || State == wsPausedStep) {
    if (MotionSent) return;  // the acknowledgement of a series step
    if (StopRequested) {
      // Stopped before the first step went out.
      BeginStopping();
      RS232Service->Disconnect();
      return;
    }
    remainStepLabel->Caption = IntToStr(StepsLeft);
    MotionSent = true;
    UpdateControls();
    SendSeriesStepNow();
  } else if (State == wsSingleStep && !MotionSent) {
    MotionSent = true;
    SendSingleStepNow();
  } else if (State == wsContinuous && !MotionSent) {
    MotionSent = true;
    SendRotationNow();
  }
}

void TmainForm::CommandExecuted() {
  if (StopRequested) {
    BeginStopping();
    RS232Service->Disconnect();
    return;
  }
  switch (State) {
    case wsSeries:
    case wsPaused:
    case wsPausedStep:
      if (StepsLeft <= 1) {
        State = wsIdle;
        UpdateControls();
        RS232Service->Disconnect();
      } else {
        StepsLeft = StepsLeft - 1;
        remainStepLabel->Caption = IntToStr(StepsLeft);
        if (State != wsPaused) SecondsLeft = PauseSeconds();
        nextStepValueLabel->Caption = IntToStr(SecondsLeft);
        stepTimer->Enabled = true;
      }
      break;
    case wsSingleStep:
      State = wsIdle;
      UpdateControls();
      RS232Service->Disconnect();
      break;
    case wsContinuous:
    case wsStopping:
      FinishStopping();
      RS232Service->Disconnect();
      break;
    default:
      break;
  }
}

void TmainForm::ManualMove(bool rightward) {
  if (State != wsPaused) return;
  // A move in the series' direction takes a step off the series.
  if (rightward == IsRightward())
    StepsLeft = StepsLeft - 1;
  else
    StepsLeft = StepsLeft + 1;
  remainStepLabel->Caption = IntToStr(StepsLeft);
}

void TmainForm::stepTimerTimer(TObject*) {
  if (SecondsLeft > 0 && StepsLeft > 0) SecondsLeft = SecondsLeft - 1;
  if (StopRequested) {
    BeginStopping();
    RS232Service->Disconnect();
    return;
  }
  nextStepValueLabel->Caption = IntToStr(SecondsLeft);
  if (State == wsPaused || SecondsLeft <= 0 || StepsLeft <= 0) {
    stepTimer->Enabled = false;
    if (State == wsPaused) {
      UpdateControls();  // the pause is complete
    } else if (State == wsPausedStep) {
      State = wsPaused;
      UpdateControls();
    } else if (StepsLeft > 0) {
      SendSeriesStepNow();
    } else {
      // Manual moves while paused used up the remaining steps.
      State = wsIdle;
      UpdateControls();
      RS232Service->Disconnect();
    }
  }
}

void TmainForm::stoppingTimerTimer(TObject*) { FinishStopping(); }
