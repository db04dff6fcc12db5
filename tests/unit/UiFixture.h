// A fixture for tests of the program's windows on the test backend: the
// link service and the four windows created as the program creates them,
// in a scratch current directory, with a scripted controller on COM1.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "link/RSLib.h"
#include "platform/Encoding.h"
#include "platform/SysUtils.h"
#include "platform/Input.h"
#include "platform/Resources.h"
#include "platform/testing/FakeSerial.h"
#include "platform/testing/TestBackend.h"
#include "ui/AboutUnit.h"
#include "ui/MainUnit.h"
#include "constants/constants.h"
#include "ui/helpUnit.h"
#include "ui/messageUnit.h"

using Bytes = std::vector<std::uint8_t>;

// Plays the controller: collects the host's frames and answers as told.
class ScriptedController {
 public:
  explicit ScriptedController(testing_backend::FakeDevice& device) : device_(device) {
    device_.OnHostByte = [this](std::uint8_t b) {
      pending_.push_back(b);
      if (pending_.size() == 3) {
        frames_.push_back(pending_);
        pending_.clear();
        if (AutoAcknowledge) Answer(frames_.back());
      }
    };
  }
  // Answer each frame at once: the identification reply to identify,
  // 0xE4 to everything else.
  bool AutoAcknowledge = false;
  Bytes IdentifyReply = {0xC2, 0x34, 0x12};

  void Answer(const Bytes& frame) {
    if (frame[0] == cmdIdentify)
      device_.Send(IdentifyReply);
    else
      device_.Send({rpReceived});
  }
  void Send(const Bytes& bytes) { device_.Send(bytes); }
  // Frames received since the last call.
  std::vector<Bytes> TakeFrames() { return std::exchange(frames_, {}); }

 private:
  testing_backend::FakeDevice& device_;
  Bytes pending_;
  std::vector<Bytes> frames_;
};

class UiFixture : public ::testing::Test {
 public:
  UiFixture() {
    char pattern[] = "/tmp/rotokam-ui-XXXXXX";
    home_ = mkdtemp(pattern);
    savedCwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(home_);
    RegisterStringTable(constants::StringTable());
    InitializeRSLib();
  }
  ~UiFixture() override {
    if (Application) Application->DestroyForms();
    mainForm = nullptr;
    breakForm = nullptr;
    logoForm = nullptr;
    helpForm = nullptr;
    FinalizeRSLib();
    std::filesystem::current_path(savedCwd_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // The windows, in the program's order; none is shown.
  void CreateWindows() {
    Application->Title = "ROTOKAM";
    Application->CreateForm(mainForm);
    Application->CreateForm(breakForm);
    Application->CreateForm(logoForm);
    Application->CreateForm(helpForm);
  }
  // The message loop's first step: the main window is shown.
  void ShowMain() {
    mainForm->Show();
    backend().RunPending();
  }
  void StartProgram() {
    CreateWindows();
    ShowMain();
  }

  testing_backend::TestBackend& backend() { return app_.backend; }
  void Pump() { backend().RunPending(); }
  void Advance(std::int64_t ms) { backend().Advance(ms); }
  const std::string& Home() const { return home_; }

  testing_backend::FakeSerialBus bus_;
  testing_backend::TestApp app_;
  testing_backend::FakeDevice& com1_ = bus_.Device("COM1");
  ScriptedController controller_{com1_};

 private:
  std::string home_;
  std::string savedCwd_;
};

// A text of the program, typed here in UTF-8 and compared in code page 1250.
inline AnsiString T(const char* utf8) { return Utf8ToCp1250(utf8); }

inline const Bytes kStepperReply = {0xC2, 0x34, 0x12};  // stepper, serial 4660
inline const Bytes kDCReply = {0xC1, 0x07, 0x00};       // DC, serial 7

class MainFixture : public UiFixture {
 public:
  void StartIdentified(const Bytes& reply = kStepperReply) {
    StartProgram();
    ASSERT_EQ(Frames(), std::vector<Bytes>{Bytes({0x4A, 0x00, 0x00})});
    controller_.Send(reply);
    Pump();
  }
  std::vector<Bytes> Frames() { return controller_.TakeFrames(); }
  void Ack() {
    controller_.Send({rpReceived});
    Pump();
  }
  void Done() {
    controller_.Send({rpExecuted});
    Pump();
  }
  void Click(TButton* b) {
    Input::Click(*b);
    Pump();
  }
  void Pick(TComboBox* list, const AnsiString& text) {
    int i = list->Items.IndexOf(text);
    ASSERT_GE(i, 0) << text;
    Input::Pick(*list, i);
    Pump();
  }
  TmainForm& M() { return *mainForm; }

  // The usable controls, named briefly, for compact checks of the enabling.
  std::string Usable() {
    std::string s;
    auto add = [&](TControl* c, const char* name) {
      if (c->Enabled) s += s.empty() ? name : std::string(" ") + name;
    };
    add(M().discoverButton, "test");
    add(M().startButton, "start");
    add(M().stepButton, "step");
    add(M().pauseButton, "pause");
    add(M().stopButton, "stop");
    add(M().continueButton, "rotate");
    add(M().portCBox, "port");
    bool all = true, none = true;
    for (TControl* c : {static_cast<TControl*>(M().stepCntCBox), static_cast<TControl*>(M().cameraControlCBox),
                        static_cast<TControl*>(M().sharpnessCBox), static_cast<TControl*>(M().cycleCBox),
                        static_cast<TControl*>(M().breakCBox), static_cast<TControl*>(M().speedCBox),
                        static_cast<TControl*>(M().delayCBox), static_cast<TControl*>(M().directCBox)}) {
      all = all && c->Enabled;
      none = none && !c->Enabled;
    }
    if (all) s += s.empty() ? "settings" : " settings";
    if (!all && !none) s += " (some settings)";
    return s;
  }
  std::string Counters() { return M().remainStepLabel->Caption.Get() + "/" + M().nextStepValueLabel->Caption.Get(); }
  // Stepper motor, 24 photos (step size 400), rightward, pause P seconds.
  void ReadyForSeries(int pause, const char* photos = "24") {
    StartIdentified();
    Pick(M().stepCntCBox, photos);
    Pick(M().breakCBox, IntToStr(pause));
    Frames();
  }
};

inline const Bytes kSetupDefaults = {0x4C, 0x01, 0x03};  // speed 1, photo time 1, camera and focus

