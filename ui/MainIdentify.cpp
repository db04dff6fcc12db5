// Motor identification and step geometry: what the controller's
// identification reply does to the window, the step size and camera bits
// sent with the commands, and the readers of the operator's lists.
#include "platform/Resources.h"
#include "platform/SysUtils.h"
#include "ui/MainUnit.h"
#include "constants/constants.h"
#include "ui/messageUnit.h"

const std::array<std::int32_t, 15> DCPhotoCounts = {1, 2, 3, 4, 6, 8, 9, 12, 16, 18, 24, 36, 48, 72, 144};
const std::array<std::int32_t, 18> StepperPhotoCounts = {1,  2,  3,  4,  6,  8,  10,  12,  16,
                                                         20, 24, 32, 48, 64, 75, 96, 128, 150};

namespace {

constexpr std::int32_t kDCUnitsPerTurn = 144;
constexpr std::int32_t kStepperUnitsPerTurn = 9600;

std::int32_t ReadNumber(const TComboBox* list, std::int32_t fallback) {
  // A list's text is one of its entries or empty; anything that is not a
  // whole decimal number gives the reader's default.
  return StrToIntDef(list->Text(), fallback);
}

}  // namespace

void TmainForm::MotorIdentified(TMotorKind Kind, Word Serial) {
  using namespace constants;
  // The photo count to keep: the operator's choice in the list, or while
  // the list is empty (the first identification, or after an unknown motor)
  // the count that stands for it. StepsLeft does not: after an operation it
  // holds what the operation left (1 after a whole series), and an unknown
  // motor sets it to 1.
  if (stepCntCBox->Items.Count() > 0) ChosenPhotoCount = PhotoCount();
  const std::int32_t wanted = ChosenPhotoCount;
  MotorKind = Kind;
  switch (Kind) {
    case mkDC:
      FillPhotoCounts(stepCntCBox, DCPhotoCounts, wanted);
      State = wsIdle;
      Caption = Format(LoadStr(sTitleDC), Serial);
      break;
    case mkStepper:
      FillPhotoCounts(stepCntCBox, StepperPhotoCounts, wanted);
      State = wsIdle;
      Caption = Format(LoadStr(sTitleStepper), Serial);
      break;
    default:
      stepCntCBox->Items.Clear();
      breakForm->OnYes = nullptr;
      Caption = LoadStr(sTitleUnknownMotor);
      State = wsNoDevice;
      breakForm->SetMessageAndButton(LoadStr(sMsgUnknownMotor), LoadStr(sCloseCaption));
      breakForm->Show();
      break;
  }
  UpdateControls();
  RefreshStepInfo();
  RS232Service->Disconnect();
}

void TmainForm::FillPhotoCounts(TComboBox* List, std::span<const std::int32_t> Counts, std::int32_t Wanted) {
  std::int32_t chosen = 1;
  List->Items.Clear();
  for (std::int32_t count : Counts) {
    List->Items.Add(IntToStr(count));
    if (count <= Wanted) chosen = count;
  }
  // Selected from code: the list's change event does not run.
  List->ItemIndex = List->Items.IndexOf(IntToStr(chosen));
}

void TmainForm::RefreshStepInfo() {
  StepsLeft = PhotoCount();
  if (MotorKind == mkUnknown)
    arcValueLabel->Caption = "0";
  else
    arcValueLabel->Caption = FloatToStrFixed(360.0 / StepsLeft, 1);
  remainStepLabel->Caption = IntToStr(StepsLeft);
}

std::int32_t TmainForm::StepSize() {
  std::int32_t n = PhotoCount();
  if (n == 0) return 0;  // no list offers 0; guards the division
  switch (MotorKind) {
    case mkDC:
      return kDCUnitsPerTurn / n;
    case mkStepper:
      return kStepperUnitsPerTurn / n;
    default:
      return 0;
  }
}

std::int32_t TmainForm::CameraMode() {
  std::int32_t mode = 0;
  if (cameraControlCBox->Checked) mode |= 1;  // the controller drives the shutter
  if (sharpnessCBox->Checked) mode |= 2;      // and the focus
  return mode;
}

bool TmainForm::IsRightward() { return directCBox->ItemIndex == 1; }

std::int32_t TmainForm::PhotoCount() { return ReadNumber(stepCntCBox, 1); }

std::int32_t TmainForm::TurnCount() { return ReadNumber(cycleCBox, 0); }

std::int32_t TmainForm::PauseSeconds() { return ReadNumber(breakCBox, 0); }

std::int32_t TmainForm::RotationSpeed() { return ReadNumber(speedCBox, 0); }

std::int32_t TmainForm::PhotoTime() { return ReadNumber(delayCBox, 0); }
