// The main window: the operator's whole working surface and the owner of
// the work state. Its methods are spread over a few files by concern:
// MainForm.cpp (layout and life), MainOperation.cpp (work states, buttons,
// timers, the controller's reports), MainIdentify.cpp (motor
// identification, step geometry, readers of the lists), MainAlerts.cpp
// (transmission alerts), MainSettings.cpp (the settings file) and
// MainMenu.cpp (help and About).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "link/RSLib.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"

// The work state of the main window.
enum TWorkState : Byte {
  wsIdle = 0,         // ready; no operation runs
  wsSingleStep = 1,   // a single step ordered from idle
  wsSeries = 2,       // a photo series: a step in flight or the countdown
  wsPaused = 3,       // the series is paused (complete at the next tick)
  wsPausedStep = 4,   // one series step ordered while paused
  wsContinuous = 5,   // continuous rotation
  wsStopping = 6,     // the one-second tail of a stop, or a port test
  wsNoDevice = 7,     // the port did not open, or the motor is unknown
  wsIdentifying = 8,  // identify sent at start-up or after a port change
};

// The photo counts offered for each motor: each divides a turn exactly.
extern const std::array<std::int32_t, 15> DCPhotoCounts;
extern const std::array<std::int32_t, 18> StepperPhotoCounts;

// The file name of the settings, in HomeDir.
extern std::string SettingsFileName;

// `value` limited to [low, high].
std::int32_t Clamp(std::int32_t value, std::int32_t low, std::int32_t high);

class TmainForm : public TForm {
 public:
  explicit TmainForm(TComponent* owner);

  // Controls, in their order of declaration.
  TLabel* stepCntLabel;
  TComboBox* portCBox;
  TLabel* arcLabel;
  TLabel* breakLabel;
  TLabel* directLabel;
  TComboBox* stepCntCBox;
  TButton* startButton;
  TButton* pauseButton;
  TButton* stopButton;
  TLabel* stepRemainLabel;
  TTimer* stepTimer;
  TComboBox* breakCBox;
  TButton* stepButton;
  TLabel* currBreakLabel;
  TLabel* portLabel;
  TComboBox* directCBox;
  TLabel* arcValueLabel;
  TLabel* remainStepLabel;
  TLabel* nextStepValueLabel;
  TLabel* delayLabel;
  TComboBox* delayCBox;
  TButton* continueButton;
  TTimer* stoppingTimer;
  TButton* discoverButton;
  TCheckBox* cameraControlCBox;
  TCheckBox* sharpnessCBox;
  TLabel* cycleLabel;
  TComboBox* cycleCBox;
  TTimer* messageTimer;
  TMainMenu* MainMenu;
  TMenuItem* infoMMI;
  TMenuItem* helpMMI;
  TLabel* speedLabel;
  TComboBox* speedCBox;

  // Own fields.
  std::string HomeDir;  // the current directory when the window was created
  std::int32_t StepsLeft = 0;
  std::int32_t SecondsLeft = 0;
  TMotorKind MotorKind = mkDC;
  TWorkState State = wsIdle;
  bool MotionSent = false;
  bool StopRequested = false;
  // The photo count that stands for the operator's choice while
  // stepCntCBox is empty (no motor identified yet, or an unknown one): the
  // one read from the settings, or the one selected before the list was
  // emptied. It is saved in its place and selected at the next
  // identification.
  std::int32_t ChosenPhotoCount = 1;
  // The settings file was there but could not be read (a lease another
  // program holds, a read error, another user's link): the window works
  // with the defaults, and the file is left as it is at the end rather
  // than written over with them.
  bool SettingsUnread = false;
  // Why the settings file could not be read, for the window; said once, at
  // start (after the no-device alert, if that comes too), and cleared then.
  TMessage SettingsNotice;

  // --- life (MainForm.cpp) ---
  void AfterConstruction() override;
  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormDestroy(TObject* Sender);
  void WireLinkEvents();

  // --- work states (MainOperation.cpp) ---
  void UpdateControls();
  bool OpenLink();
  void BeginStopping();
  void FinishStopping();
  void AbortByUser(TObject* Sender);
  void discoverButtonClick(TObject* Sender);
  void startButtonClick(TObject* Sender);
  void stepButtonClick(TObject* Sender);
  void pauseButtonClick(TObject* Sender);
  void stopButtonClick(TObject* Sender);
  void continueButtonClick(TObject* Sender);
  void portCBoxChange(TObject* Sender);
  void stepCntCBoxChange(TObject* Sender);
  void breakCBoxChange(TObject* Sender);
  void CommandReceived();
  void CommandExecuted();
  void ManualMove(bool rightward);
  void stepTimerTimer(TObject* Sender);
  void stoppingTimerTimer(TObject* Sender);

  // --- identification and step geometry (MainIdentify.cpp) ---
  void MotorIdentified(TMotorKind Kind, Word Serial);
  void FillPhotoCounts(TComboBox* List, std::span<const std::int32_t> Counts, std::int32_t Wanted);
  void RefreshStepInfo();
  std::int32_t StepSize();
  std::int32_t CameraMode();
  bool IsRightward();
  std::int32_t PhotoCount();
  std::int32_t TurnCount();
  std::int32_t PauseSeconds();
  std::int32_t RotationSpeed();
  std::int32_t PhotoTime();

  // --- alerts (MainAlerts.cpp) ---
  void ShowTimeoutAlert(TObject* Sender);
  void HideAlert(TObject* Sender);
  void ShowStrayByteAlert(Byte Value);
  void ShowLinkErrorAlert(std::int32_t Code);
  void messageTimerTimer(TObject* Sender);
  // The settings file could not be read: said in the alert window, with
  // "Zamknij", until the operator has closed it.
  void ShowSettingsNotice();
  void AlertClosed(TObject* Sender);
  void WithdrawAlert();

  // --- settings (MainSettings.cpp) ---
  void LoadSettings();
  void SaveSettings();
  void ReadSettingsLines(std::array<AnsiString, 9>& Lines);
  void SelectComboText(TComboBox* List, const AnsiString& Text);
  void SelectDirection(std::int32_t Direction);
  void SelectTurns(std::int32_t n);
  void SelectPause(std::int32_t n);
  void SelectPhotoTime(std::int32_t n);
  void SelectSpeed(std::int32_t n);

  // --- menu (MainMenu.cpp) ---
  void infoMMIClick(TObject* Sender);
  void helpMMIClick(TObject* Sender);

 private:
  void CreateControls();
  void ApplyStringTable();
  // The four sends that recur in the work states.
  void SendSetupNow();
  void SendSingleStepNow();
  void SendSeriesStepNow();
  void SendRotationNow();
};

extern TmainForm* mainForm;

// The path of a file in the folder `dir`: the directory, the separator and
// the name, without looking at the end of the directory.
std::string FileIn(const std::string& dir, const std::string& name);
