// The main window's layout and life: its controls, the texts of the string
// table, and what happens when it is created, first shown and destroyed.
#include <initializer_list>

#include "platform/Resources.h"
#include "platform/SysUtils.h"
#include "ui/MainUnit.h"
#include "ui/Pictures.h"
#include "constants/constants.h"
#include "ui/messageUnit.h"

// Builds the window in two stages, then ties it to the serial link. The constructor lays out the
// controls and registers the form's handlers; AfterConstruction runs the creation handler and
// replaces the design texts. Showing the window resets the motor state, loads settings, attaches
// the link's callbacks and asks the controller to identify itself. From there the replies drive
// the work state, which decides what the operator may use. Destruction closes the port and then
// saves the settings.
TmainForm* mainForm = nullptr;

// Joins with exactly one separator and checks neither part, so dir is expected without a trailing
// one. The help menu uses it to find its documents in HomeDir.
std::string FileIn(const std::string& dir, const std::string& name) { return dir + PathDelim + name; }

namespace {

// The form is passed as the owner, so callers keep the returned pointer only for access and do not
// delete it.
template <typename T>
T* Place(TmainForm* form, int left, int top, int width, int height) {
  T* control = new T(form);
  control->SetBounds(left, top, width, height);
  return control;
}

// Entries keep the order given, so their positions can carry meaning, as in directCBox. Nothing is
// selected here.
TComboBox* List(TmainForm* form, int left, int top, int tabOrder, std::initializer_list<const char*> entries) {
  auto* list = Place<TComboBox>(form, left, top, 73, 21);
  list->TabOrder = tabOrder;
  for (const char* e : entries) list->Items.Add(e);
  return list;
}

// Both ends are included: 0 to 60 gives 61 entries, and a from above to leaves the list empty.
TComboBox* NumberList(TmainForm* form, int left, int top, int tabOrder, int from, int to) {
  auto* list = List(form, left, top, tabOrder, {});
  for (int n = from; n <= to; ++n) list->Items.Add(IntToStr(n));
  return list;
}

TButton* Button(TmainForm* form, int left, int top, int tabOrder) {
  auto* button = Place<TButton>(form, left, top, 75, 25);
  button->TabOrder = tabOrder;
  return button;
}

// Right alignment keeps the last digit in place when a count gets shorter, say from 10 to 9. A
// negative fontHeight gives the character height rather than the cell height.
TLabel* BigLabel(TmainForm* form, int left, int top, int width, int height, const char* fontName, int fontHeight,
                 TColor color) {
  auto* label = Place<TLabel>(form, left, top, width, height);
  label->Alignment = TAlignment::taRightJustify;
  label->Font = TFont{fontName, fontHeight, true, false, color};
  return label;
}

// Timers start disabled so that no tick arrives before there is work: OpenLink, BeginStopping and
// the series code enable them when needed.
TTimer* DisabledTimer(TmainForm* form) {
  auto* timer = new TTimer(form);
  timer->Enabled = false;
  return timer;
}

}  // namespace

TmainForm::TmainForm(TComponent* owner) : TForm(owner) {
  Caption = "ROTOKAM";
  BorderStyle = TBorderStyle::bsSingle;
  BorderIcons = {true, true, true};
  Position = TPosition::poScreenCenter;
  ClientWidth = 424;
  ClientHeight = 444;
  Color = clBtnFace;
  Font = TFont{"MS Sans Serif", -11, false, false, clWindowText};
  Icon = std::string(ProgramIconXpm);
  // Must come before AfterConstruction, where ApplyStringTable writes through the control pointers
  // set here.
  CreateControls();
  OnCreate = TNotifyEvent::Of<&TmainForm::FormCreate>(this);
  OnShow = TNotifyEvent::Of<&TmainForm::FormShow>(this);
  OnDestroy = TNotifyEvent::Of<&TmainForm::FormDestroy>(this);
}

// Every control in its order of declaration, with the design texts that the
// string table replaces before the window is first shown.
void TmainForm::CreateControls() {
  const TColor green = RGBColor(0, 128, 0);
  const TColor blue = RGBColor(0, 0, 255);

  stepCntLabel = Place<TLabel>(this, 16, 42, 62, 13);
  portCBox = List(this, 168, 8, 0, {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"});
  portCBox->OnChange = TNotifyEvent::Of<&TmainForm::portCBoxChange>(this);
  arcLabel = Place<TLabel>(this, 16, 72, 104, 13);
  breakLabel = Place<TLabel>(this, 16, 162, 84, 13);
  directLabel = Place<TLabel>(this, 16, 222, 78, 13);
  // Empty until MotorIdentified fills it with the counts that suit the motor. Meanwhile PhotoCount
  // falls back to 1.
  stepCntCBox = List(this, 168, 38, 1, {});
  stepCntCBox->OnChange = TNotifyEvent::Of<&TmainForm::stepCntCBoxChange>(this);
  startButton = Button(this, 336, 40, 9);
  startButton->OnClick = TNotifyEvent::Of<&TmainForm::startButtonClick>(this);
  pauseButton = Button(this, 336, 104, 11);
  pauseButton->OnClick = TNotifyEvent::Of<&TmainForm::pauseButtonClick>(this);
  stopButton = Button(this, 336, 136, 12);
  stopButton->OnClick = TNotifyEvent::Of<&TmainForm::stopButtonClick>(this);
  stepRemainLabel = BigLabel(this, 12, 314, 285, 37, "MS Sans Serif", -32, green);
  stepTimer = DisabledTimer(this);
  stepTimer->OnTimer = TNotifyEvent::Of<&TmainForm::stepTimerTimer>(this);
  breakCBox = NumberList(this, 168, 158, 4, 0, 60);
  breakCBox->OnChange = TNotifyEvent::Of<&TmainForm::breakCBoxChange>(this);
  stepButton = Button(this, 336, 72, 10);
  stepButton->OnClick = TNotifyEvent::Of<&TmainForm::stepButtonClick>(this);
  currBreakLabel = BigLabel(this, 55, 386, 242, 37, "MS Sans Serif", -32, blue);
  portLabel = Place<TLabel>(this, 16, 12, 22, 13);
  // The order matters: IsRightward tests for index 1, so the second entry must stay the rightward
  // one. With nothing selected, the direction counts as left.
  directCBox = List(this, 168, 218, 6, {"lewo", "prawo"});
  arcValueLabel = Place<TLabel>(this, 172, 72, 6, 13);
  arcValueLabel->Caption = "0";
  remainStepLabel = BigLabel(this, 378, 290, 36, 75, "Arial", -64, green);
  remainStepLabel->Caption = "0";
  nextStepValueLabel = BigLabel(this, 378, 362, 36, 75, "Arial", -64, blue);
  nextStepValueLabel->Caption = "0";
  delayLabel = Place<TLabel>(this, 16, 192, 131, 13);
  // PhotoTime reads the chosen text back as a number, so entries must be whole decimals; any other
  // text would count as 0. SendSetupNow narrows the value to a Byte, which limits entries to 255.
  delayCBox = List(this, 168, 188, 5, {"0", "1", "2", "3", "5", "10"});
  continueButton = Button(this, 336, 168, 13);
  continueButton->OnClick = TNotifyEvent::Of<&TmainForm::continueButtonClick>(this);
  stoppingTimer = DisabledTimer(this);
  stoppingTimer->OnTimer = TNotifyEvent::Of<&TmainForm::stoppingTimerTimer>(this);
  discoverButton = Button(this, 336, 8, 8);
  discoverButton->OnClick = TNotifyEvent::Of<&TmainForm::discoverButtonClick>(this);
  cameraControlCBox = Place<TCheckBox>(this, 13, 102, 171, 17);
  cameraControlCBox->TabOrder = 2;
  // With this box and sharpnessCBox both checked, CameraMode gives 1 | 2 = 3.
  cameraControlCBox->Checked = true;
  sharpnessCBox = Place<TCheckBox>(this, 13, 132, 171, 17);
  sharpnessCBox->TabOrder = 3;
  sharpnessCBox->Checked = true;
  cycleLabel = Place<TLabel>(this, 16, 252, 75, 13);
  cycleCBox = List(this, 168, 248, 7, {"0", "1", "2", "3", "4", "5", "7", "10", "15", "20", "30", "50", "100"});
  messageTimer = DisabledTimer(this);
  messageTimer->OnTimer = TNotifyEvent::Of<&TmainForm::messageTimerTimer>(this);
  MainMenu = new TMainMenu(this);
  infoMMI = new TMenuItem(this);
  infoMMI->OnClick = TNotifyEvent::Of<&TmainForm::infoMMIClick>(this);
  helpMMI = new TMenuItem(this);
  helpMMI->OnClick = TNotifyEvent::Of<&TmainForm::helpMMIClick>(this);
  MainMenu->Add(infoMMI);
  MainMenu->Add(helpMMI);
  Menu = MainMenu;
  speedLabel = Place<TLabel>(this, 16, 282, 84, 13);
  speedCBox = NumberList(this, 168, 278, 14, 1, 10);
}

// The base call comes first, so FormCreate has run before the string table texts are loaded.
void TmainForm::AfterConstruction() {
  TForm::AfterConstruction();  // FormCreate
  ApplyStringTable();
}

// The window's texts from the string table, in this order.
void TmainForm::ApplyStringTable() {
  using namespace constants;
  // Shown until MotorIdentified sets a title for the motor found. infoMMIClick cuts its version
  // line from the first 13 characters, so a changed title must keep that prefix.
  Caption = LoadStr(sTitleNoMotor);
  infoMMI->Caption = LoadStr(sInfoMenuCaption);
  helpMMI->Caption = LoadStr(sHelpMenuCaption);
  portLabel->Caption = LoadStr(sPortCaption);
  stepCntLabel->Caption = LoadStr(sPhotoCountCaption);
  arcLabel->Caption = LoadStr(sDegreesCaption);
  cameraControlCBox->Caption = LoadStr(sCameraControlCaption);
  sharpnessCBox->Caption = LoadStr(sFocusControlCaption);
  cycleLabel->Caption = LoadStr(sTurnsCaption);
  breakLabel->Caption = LoadStr(sPauseTimeCaption);
  speedLabel->Caption = LoadStr(sSpeedCaption);
  delayLabel->Caption = LoadStr(sPhotoTimeCaption);
  directLabel->Caption = LoadStr(sDirectionCaption);
  // Set replaces existing entries, so CreateControls must already have added both. Positions 0 and
  // 1 keep their meaning whatever the language of the text.
  directCBox->Items.Set(0, LoadStr(sDirectionLeft));
  directCBox->Items.Set(1, LoadStr(sDirectionRight));
  stepRemainLabel->Caption = LoadStr(sStepsLeftCaption);
  currBreakLabel->Caption = LoadStr(sNextStepCaption);
  discoverButton->Caption = LoadStr(sPortTestCaption);
  startButton->Caption = LoadStr(sStartCaption);
  stepButton->Caption = LoadStr(sStepCaption);
  pauseButton->Caption = LoadStr(sPauseCaption);
  stopButton->Caption = LoadStr(sStopCaption);
  continueButton->Caption = LoadStr(sRotateCaption);
}

void TmainForm::FormCreate(TObject*) {
  // Set before RefreshStepInfo formats its first angle, such as 360 / 144 = 2.5.
  DecimalSeparator = '.';
  // Captured once at creation, so the help documents are still looked for here if the current
  // directory changes later.
  HomeDir = GetCurrentDir();
  // Holds no real count yet; RefreshStepInfo replaces it once the controller has identified
  // itself.
  StepsLeft = -1;
  StopRequested = false;
}

void TmainForm::FormShow(TObject*) {
  // While the kind is unknown, StepSize returns 0 and RefreshStepInfo shows an angle of 0.
  MotorKind = mkUnknown;
  MotionSent = false;
  LoadSettings();
  // Attached before any alert can be shown, because AlertClosed is what marks the settings notice
  // as read or brings it back.
  breakForm->OnClosed = TNotifyEvent::Of<&TmainForm::AlertClosed>(this);
  // The handlers must be in place before the port opens, or the answer to the identify request
  // would find no receiver.
  WireLinkEvents();
  State = wsIdentifying;
  UpdateControls();
  // On failure OpenLink has already moved the state to wsNoDevice and started messageTimer, so no
  // request is sent. On success the window stays in wsIdentifying until MotorIdentified sets the
  // next state and closes the port again.
  if (OpenLink()) RS232Service->SendIdentify();
  // Unless the no-device alert is due: it comes after that one.
  if (!messageTimer->Enabled) ShowSettingsNotice();
}

void TmainForm::FormDestroy(TObject*) {
  // Nothing is sent to the controller: the port is closed as it is.
  RS232Service->Disconnect();
  // Comes after Disconnect, so the port is already closed even if saving fails.
  SaveSettings();
}

// The link reports back only through these handlers. A command therefore runs as a chain:
// CommandReceived answers the setup's acknowledgement by sending the motion, and CommandExecuted
// then ends the operation or starts the countdown to the next step.
void TmainForm::WireLinkEvents() {
  RS232Service->OnTimeout = TNotifyEvent::Of<&TmainForm::ShowTimeoutAlert>(this);
  RS232Service->OnResume = TNotifyEvent::Of<&TmainForm::HideAlert>(this);
  RS232Service->OnLinkError = TLinkErrorEvent::Of<&TmainForm::ShowLinkErrorAlert>(this);
  RS232Service->OnStrayByte = TStrayByteEvent::Of<&TmainForm::ShowStrayByteAlert>(this);
  RS232Service->OnIdentified = TIdentifiedEvent::Of<&TmainForm::MotorIdentified>(this);
  RS232Service->OnReceived = TReplyEvent::Of<&TmainForm::CommandReceived>(this);
  RS232Service->OnExecuted = TReplyEvent::Of<&TmainForm::CommandExecuted>(this);
  RS232Service->OnManualMove = TManualMoveEvent::Of<&TmainForm::ManualMove>(this);
}
