// The work states on the roads an operator takes: photo series, single
// steps, pause, stepping while paused, stop, continuous rotation, manual
// moves, the port test and change, and ports that do not open. A scripted
// controller answers in virtual time; the frames on the wire are checked.
#include <functional>

#include "tests/unit/FileBytes.h"
#include "tests/unit/UiFixture.h"

namespace {

using OperationTest = MainFixture;

Bytes SeriesStepRight(int size) { return {0x83, static_cast<std::uint8_t>(size & 0xFF), static_cast<std::uint8_t>(size >> 8)}; }

// A series of N photos with a pause of P seconds sends exactly N series
// steps: the first after the setup's acknowledgement, each further one P
// seconds (one second when P is 0) after the previous execution report.
TEST_F(OperationTest, PhotoSeriesRunsItsStepsWithTheCountedPause) {
  struct Case {
    const char* photos;
    int pause;
  };
  const Case cases[] = {{"1", 0}, {"1", 5}, {"2", 0}, {"3", 3}, {"4", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("photos ") + c.photos + ", pause " + std::to_string(c.pause));
    if (!mainForm) {
      ReadyForSeries(c.pause, c.photos);
    } else {
      Pick(M().stepCntCBox, c.photos);
      Pick(M().breakCBox, IntToStr(c.pause));
    }
    const int n = std::stoi(c.photos);
    const Bytes step = SeriesStepRight(9600 / n);

    Click(M().startButton);
    EXPECT_EQ(M().State, wsSeries);
    EXPECT_EQ(Frames(), std::vector<Bytes>{kSetupDefaults});
    EXPECT_EQ(Usable(), "stop");
    Ack();
    EXPECT_EQ(Frames(), std::vector<Bytes>{step});
    EXPECT_EQ(M().remainStepLabel->Caption.Get(), c.photos);
    EXPECT_EQ(Usable(), "pause stop");
    int steps = 1;
    for (;;) {
      Ack();  // the step's own acknowledgement changes nothing
      EXPECT_TRUE(Frames().empty());
      Done();
      if (M().State == wsIdle) break;
      EXPECT_EQ(M().StepsLeft, n - steps);
      EXPECT_EQ(M().remainStepLabel->Caption.Get(), IntToStr(n - steps));
      EXPECT_EQ(M().nextStepValueLabel->Caption.Get(), IntToStr(c.pause));
      // The countdown shows every second; the step goes out when it ends.
      const int ticks = std::max(c.pause, 1);
      for (int t = 1; t < ticks; ++t) {
        Advance(1000);
        EXPECT_EQ(M().nextStepValueLabel->Caption.Get(), IntToStr(c.pause - t));
      }
      Advance(999);
      EXPECT_TRUE(Frames().empty());
      Advance(1);
      ASSERT_EQ(Frames(), std::vector<Bytes>{step});
      EXPECT_EQ(M().nextStepValueLabel->Caption.Get(), "0");
      ++steps;
      ASSERT_LE(steps, n);
    }
    EXPECT_EQ(steps, n);
    EXPECT_FALSE(com1_.IsOpen());
    EXPECT_FALSE(M().stepTimer->Enabled);
    EXPECT_EQ(Counters(), std::string(c.photos) + "/" + IntToStr(c.pause));
    EXPECT_EQ(Usable(), "test start step rotate port settings");
    Advance(10000);
    EXPECT_TRUE(Frames().empty());
  }
}

TEST_F(OperationTest, PauseDuringTheCountdownCompletesAtTheNextTick) {
  ReadyForSeries(5, "4");
  Click(M().startButton);
  Ack();
  Ack();
  Done();
  Frames();
  Advance(2000);
  EXPECT_EQ(M().nextStepValueLabel->Caption.Get(), "3");
  Advance(300);
  Click(M().pauseButton);
  EXPECT_EQ(M().State, wsPaused);
  EXPECT_EQ(Usable(), "") << "between the press and the tick nothing can be pressed";
  EXPECT_EQ(M().pauseButton->Caption.Get(), "Pauza");
  Advance(699);
  EXPECT_EQ(Usable(), "");
  Advance(1);
  EXPECT_EQ(Usable(), "step pause stop");
  EXPECT_EQ(M().pauseButton->Caption.Get(), "Dalej");
  EXPECT_EQ(M().nextStepValueLabel->Caption.Get(), "0") << "the seconds that were left are dropped";
  EXPECT_FALSE(M().stepTimer->Enabled);
  Advance(20000);
  EXPECT_TRUE(Frames().empty());

  Click(M().pauseButton);  // "Dalej"
  EXPECT_EQ(M().State, wsSeries);
  EXPECT_EQ(M().pauseButton->Caption.Get(), "Pauza");
  EXPECT_EQ(Usable(), "pause stop");
  Advance(999);
  EXPECT_TRUE(Frames().empty());
  Advance(1);
  EXPECT_EQ(Frames(), std::vector<Bytes>{SeriesStepRight(2400)});
}

TEST_F(OperationTest, PauseWhileAStepIsInFlight) {
  ReadyForSeries(2, "3");
  Click(M().startButton);
  Ack();
  Ack();
  Frames();
  Click(M().pauseButton);
  EXPECT_EQ(M().State, wsPaused);
  Done();  // the step is counted; the countdown is not loaded
  EXPECT_EQ(M().StepsLeft, 2);
  EXPECT_EQ(Counters(), "2/0");
  EXPECT_TRUE(M().stepTimer->Enabled);
  Advance(1000);
  EXPECT_EQ(M().State, wsPaused);
  EXPECT_EQ(Usable(), "step pause stop");
  Advance(5000);
  EXPECT_TRUE(Frames().empty());

  // "Krok" while paused: one series step at once, no setup; after its
  // report the full pause runs and the series is paused again.
  Click(M().stepButton);
  EXPECT_EQ(M().State, wsPausedStep);
  EXPECT_EQ(Frames(), std::vector<Bytes>{SeriesStepRight(3200)});
  EXPECT_EQ(Usable(), "stop");
  Ack();
  Done();
  EXPECT_EQ(Counters(), "1/2");
  Advance(1000);
  EXPECT_EQ(M().State, wsPausedStep);
  EXPECT_EQ(M().nextStepValueLabel->Caption.Get(), "1");
  Advance(1000);
  EXPECT_EQ(M().State, wsPaused);
  EXPECT_EQ(Usable(), "step pause stop");
  Advance(5000);
  EXPECT_TRUE(Frames().empty());

  // The last step ordered with "Krok" completes the series.
  Click(M().stepButton);
  EXPECT_EQ(Frames(), std::vector<Bytes>{SeriesStepRight(3200)});
  Ack();
  Done();
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_FALSE(com1_.IsOpen());
}

TEST_F(OperationTest, PauseDuringTheLastStepLetsTheReportCompleteTheSeries) {
  ReadyForSeries(2, "1");
  Click(M().startButton);
  Ack();
  Ack();
  Click(M().pauseButton);
  Done();
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_FALSE(com1_.IsOpen());
  EXPECT_FALSE(M().stepTimer->Enabled);
}

TEST_F(OperationTest, StopTakesEffectAtTheNextOpportunity) {
  struct Case {
    const char* name;
    std::function<void(OperationTest&)> road;  // brings the series to the moment of the stop
    std::function<void(OperationTest&)> then;  // what lets the stop take effect
    std::vector<Bytes> framesAfterStop;
  };
  const Case cases[] = {
      {"during the countdown",
       [](auto& t) {
         t.Click(t.M().startButton);
         t.Ack();
         t.Ack();
         t.Done();
         t.Advance(1500);
       },
       [](auto& t) { t.Advance(500); },
       {}},
      {"while a step is in flight",
       [](auto& t) {
         t.Click(t.M().startButton);
         t.Ack();
         t.Ack();
       },
       [](auto& t) {
         t.Advance(5000);
         EXPECT_EQ(t.M().State, wsSeries);
         t.Done();
       },
       {}},
      {"while paused (at once)",
       [](auto& t) {
         t.Click(t.M().startButton);
         t.Ack();
         t.Ack();
         t.Done();
         t.Click(t.M().pauseButton);
         t.Advance(1000);
       },
       [](auto&) {},
       {}},
      {"before the first step",
       [](auto& t) { t.Click(t.M().startButton); },
       [](auto& t) { t.Ack(); },
       {}},
      {"during a single step: the step is still made",
       [](auto& t) { t.Click(t.M().stepButton); },
       [](auto& t) {
         t.Ack();
         t.Ack();
         t.Done();
       },
       {Bytes{0x81, 0x90, 0x01}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!mainForm) ReadyForSeries(3, "24");
    c.road(*this);
    Frames();
    Click(M().stopButton);
    c.then(*this);
    EXPECT_EQ(Frames(), c.framesAfterStop);
    EXPECT_EQ(M().State, wsStopping);
    EXPECT_FALSE(com1_.IsOpen());
    EXPECT_EQ(Usable(), "");
    Advance(999);
    EXPECT_EQ(M().State, wsStopping);
    Advance(1);
    EXPECT_EQ(M().State, wsIdle);
    EXPECT_EQ(Usable(), "test start step rotate port settings");
    Advance(10000);
    EXPECT_TRUE(Frames().empty());
  }
}

TEST_F(OperationTest, SingleStepFromRest) {
  ReadyForSeries(1, "24");
  M().directCBox->ItemIndex = 0;  // leftward
  Click(M().stepButton);
  EXPECT_EQ(M().State, wsSingleStep);
  EXPECT_EQ(Frames(), std::vector<Bytes>{kSetupDefaults});
  Ack();
  EXPECT_EQ(Frames(), std::vector<Bytes>{Bytes({0xC1, 0x90, 0x01})});
  Ack();
  EXPECT_TRUE(Frames().empty());
  Done();
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_FALSE(com1_.IsOpen());
}

TEST_F(OperationTest, ContinuousRotationStoppedWithTheHaltKeepsTheLinkOpen) {
  ReadyForSeries(1, "24");
  Pick(M().cycleCBox, "100");
  M().directCBox->ItemIndex = 0;
  Click(M().continueButton);
  EXPECT_EQ(M().State, wsContinuous);
  EXPECT_EQ(Frames(), std::vector<Bytes>{kSetupDefaults});
  EXPECT_EQ(Usable(), "stop");
  Ack();
  EXPECT_EQ(Frames(), std::vector<Bytes>{Bytes({0xC5, 0x64, 0x00})});
  Ack();
  Advance(60000);
  Click(M().stopButton);
  EXPECT_EQ(Frames(), std::vector<Bytes>{Bytes({0x33, 0x00, 0x00})});
  EXPECT_EQ(M().State, wsStopping);
  EXPECT_FALSE(M().StopRequested);
  EXPECT_TRUE(com1_.IsOpen());
  Advance(1000);
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_TRUE(com1_.IsOpen());
  Ack();  // the halt's acknowledgement changes nothing
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_FALSE(breakForm->Visible());

  // The next operation starts on the open link.
  Click(M().continueButton);
  EXPECT_EQ(Frames(), std::vector<Bytes>{kSetupDefaults});
  Ack();
  Frames();
  Ack();
  Done();  // the turns are done
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_FALSE(com1_.IsOpen());
}

TEST_F(OperationTest, ManualMovesWhilePausedChangeTheStepsLeftWithoutBound) {
  for (bool continueWithStep : {false, true}) {
    SCOPED_TRACE(continueWithStep ? "then Krok" : "then Dalej");
    if (!mainForm) ReadyForSeries(1, "4");
    Click(M().startButton);
    Ack();
    Ack();
    Done();
    controller_.Send({rpManualRight});  // not paused: not counted
    Pump();
    EXPECT_EQ(M().StepsLeft, 3);
    Click(M().pauseButton);
    Advance(1000);
    ASSERT_EQ(M().State, wsPaused);
    Frames();
    for (int i = 0; i < 5; ++i) controller_.Send({rpManualRight});  // the series' direction
    Pump();
    EXPECT_EQ(M().remainStepLabel->Caption.Get(), "-2");
    controller_.Send({rpManualLeft});
    Pump();
    EXPECT_EQ(M().StepsLeft, -1);
    EXPECT_EQ(M().remainStepLabel->Caption.Get(), "-1");
    if (continueWithStep) {
      Click(M().stepButton);
      EXPECT_EQ(Frames(), std::vector<Bytes>{SeriesStepRight(2400)});
      Ack();
      Done();
    } else {
      Click(M().pauseButton);
      Advance(1000);
      EXPECT_TRUE(Frames().empty()) << "no step is left to send";
    }
    EXPECT_EQ(M().State, wsIdle);
    EXPECT_FALSE(com1_.IsOpen());
  }
}

TEST_F(OperationTest, ManualMovesAgainstALeftwardSeries) {
  ReadyForSeries(1, "4");
  M().directCBox->ItemIndex = 0;
  Click(M().startButton);
  Ack();
  Ack();
  Click(M().pauseButton);
  Done();
  Advance(1000);
  controller_.Send({rpManualLeft, rpManualLeft, rpManualRight});
  Pump();
  EXPECT_EQ(M().StepsLeft, 3 - 2 + 1);
}

TEST_F(OperationTest, PortTestAndPortChangeIdentifyAgain) {
  StartIdentified();
  Click(M().discoverButton);
  EXPECT_EQ(M().State, wsStopping);
  EXPECT_EQ(Usable(), "");
  EXPECT_EQ(Frames(), std::vector<Bytes>{Bytes({0x4A, 0x00, 0x00})});
  Advance(5000);
  EXPECT_EQ(M().State, wsStopping) << "a port test does not end by itself";
  controller_.Send(kDCReply);
  Pump();
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_EQ(M().MotorKind, mkDC);
  EXPECT_FALSE(com1_.IsOpen());

  auto& com2 = bus_.Device("COM2");
  ScriptedController second(com2);
  Pick(M().portCBox, "COM2");
  EXPECT_EQ(RS232Service->GetPortName(), "COM2");
  EXPECT_EQ(M().State, wsIdentifying);
  EXPECT_EQ(second.TakeFrames(), std::vector<Bytes>{Bytes({0x4A, 0x00, 0x00})});
  EXPECT_TRUE(Frames().empty());
  second.Send(kStepperReply);
  Pump();
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_EQ(M().MotorKind, mkStepper);
  EXPECT_FALSE(com2.IsOpen());
}

// After an operation, StepsLeft holds what the operation left; another
// identification keeps the photo count the operator chose.
TEST_F(OperationTest, AnotherIdentificationKeepsTheOperatorsPhotoCount) {
  ReadyForSeries(0, "24");
  // A whole series: StepsLeft ends at 1.
  Click(M().startButton);
  Ack();
  for (int step = 1; step <= 24; ++step) {
    Ack();
    Done();
    if (step < 24) Advance(1000);
  }
  ASSERT_EQ(M().State, wsIdle);
  Frames();
  Click(M().discoverButton);
  controller_.Send(kStepperReply);
  Pump();
  EXPECT_EQ(M().stepCntCBox->Text(), "24") << "after a whole series and a port test";

  // A series stopped after 5 of its 24 steps, then a port change to a DC
  // motor, which offers 24 too.
  Click(M().startButton);
  Ack();
  for (int step = 1; step <= 5; ++step) {
    Ack();
    Done();
    Advance(1000);
  }
  Click(M().stopButton);
  Ack();
  Done();
  Advance(2000);
  ASSERT_EQ(M().State, wsIdle);
  auto& com2 = bus_.Device("COM2");
  ScriptedController second(com2);
  Pick(M().portCBox, "COM2");
  second.Send(kDCReply);
  Pump();
  EXPECT_EQ(M().stepCntCBox->Text(), "24") << "after a stopped series and a port change";
}

// Every handler that opens the link ends in wsNoDevice when the port does
// not open, sends nothing, writes the port's reason on standard error, and
// a second later shows the modal alert, which does not carry the reason.
TEST_F(OperationTest, PortThatDoesNotOpenLeadsToTheNoDeviceAlert) {
  struct Case {
    const char* name;
    std::function<void(OperationTest&)> act;
    const char* reason;  // as the scripted port raises it
  };
  const char* notReady = "rotokam: Cannot open COM1: device not ready\n";
  const Case cases[] = {
      {"start-up", [](auto& t) { t.ShowMain(); }, notReady},
      {"port test", [](auto& t) { t.Click(t.M().discoverButton); }, notReady},
      {"port change", [](auto& t) { t.Pick(t.M().portCBox, "COM5"); }, "rotokam: Cannot open COM5: no such device\n"},
      {"start", [](auto& t) { t.Click(t.M().startButton); }, notReady},
      {"single step", [](auto& t) { t.Click(t.M().stepButton); }, notReady},
      {"rotation", [](auto& t) { t.Click(t.M().continueButton); }, notReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!mainForm) {
      CreateWindows();
    } else if (M().State != wsIdle) {
      com1_.OpenFails = false;
      Click(M().discoverButton);
      controller_.Send(kStepperReply);
      Pump();
    }
    ASSERT_TRUE(!M().Visible() || M().State == wsIdle);
    Frames();
    com1_.OpenFails = true;
    backend().ModalShown.clear();
    std::vector<std::string> modal;
    backend().OnModal = [&](TForm& f) {
      modal.push_back(breakForm->txtLabel->Caption.Get() + " / " + breakForm->yesBtn->Caption.Get());
      EXPECT_EQ(&f, breakForm);
      EXPECT_FALSE(breakForm->OnYes);
      Input::Click(*breakForm->yesBtn);
    };
    ::testing::internal::CaptureStderr();
    c.act(*this);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.reason);
    EXPECT_EQ(M().State, wsNoDevice);
    EXPECT_EQ(Usable(), "test port");
    EXPECT_TRUE(Frames().empty());
    EXPECT_FALSE(breakForm->Visible());
    Advance(999);
    EXPECT_TRUE(modal.empty());
    Advance(1);
    EXPECT_EQ(modal, std::vector<std::string>{T("Nie wykryto urządzenia. / Zamknij")});
    EXPECT_EQ(M().State, wsNoDevice);
    EXPECT_FALSE(breakForm->Visible());
    if (M().portCBox->Text() != "COM1") {
      com1_.OpenFails = false;
      Pick(M().portCBox, "COM1");
      controller_.Send(kStepperReply);
      Pump();
    }
  }
}

TEST_F(OperationTest, TwoFailuresWithinASecondGiveOneModalAlert) {
  com1_.OpenFails = true;
  std::vector<std::int64_t> shownAt;
  backend().OnModal = [&](TForm&) {
    shownAt.push_back(backend().NowMs());
    Input::CloseRequest(*breakForm);
  };
  StartProgram();
  Advance(500);
  Click(M().discoverButton);
  Advance(5000);
  EXPECT_EQ(shownAt, std::vector<std::int64_t>{1000});
  EXPECT_FALSE(M().messageTimer->Enabled);
  EXPECT_EQ(breakForm->ModalResult, mrYes) << "a close request ends the alert with mrYes";
}

TEST_F(OperationTest, ClosingTheWindowDuringASeriesSendsNothingAndClosesThePort) {
  ReadyForSeries(3, "24");
  Click(M().startButton);
  Ack();
  Frames();
  Input::CloseRequest(M());
  EXPECT_TRUE(Application->Terminated());
  Application->DestroyForms();
  EXPECT_TRUE(Frames().empty());
  EXPECT_FALSE(com1_.IsOpen());
}

// While the photo-count list is empty (no device at start, no reply, an
// unknown motor), the photo count that stands for the operator's choice is
// the one read at start or the one selected before the list was emptied:
// it is what the settings keep, and the next identification selects it.
TEST_F(OperationTest, TheOperatorsPhotoCountOutlivesAnEmptyList) {
  const Bytes kUnknownReply = {0xC7, 0x01, 0x00};
  struct Case {
    const char* what;
    std::function<void()> road;  // from the start with 24 saved to an empty list
    const char* kept;            // line 2 of the settings saved then, and selected next
  };
  const Case cases[] = {
      {"no device at start",
       [&] {
         com1_.OpenFails = true;
         StartProgram();
         Advance(1000);  // the no-device alert, closed by the operator
         ASSERT_EQ(M().State, wsNoDevice);
         com1_.OpenFails = false;
       },
       "24"},
      {"no reply at start, the alert confirmed, then a series of the empty list's one photo",
       [&] {
         StartProgram();
         Advance(6000);
         ASSERT_TRUE(breakForm->Visible());
         Input::Click(*breakForm->yesBtn);
         Pump();
         Advance(1000);  // the stop's tail
         ASSERT_EQ(M().State, wsIdle);
         Click(M().startButton);
         Ack();
         Ack();
         Done();
         ASSERT_EQ(M().State, wsIdle);
       },
       "24"},
      {"an unknown motor at start", [&] { StartIdentified(kUnknownReply); }, "24"},
      {"an unknown motor after the operator chose 48",
       [&] {
         StartIdentified();
         Pick(M().stepCntCBox, "48");
         Click(M().discoverButton);
         controller_.Send(kUnknownReply);
         Pump();
       },
       "48"},
      {"two unknown motors after the operator chose 8 of a DC motor",
       [&] {
         StartIdentified(kDCReply);
         Pick(M().stepCntCBox, "8");
         for (int i = 0; i < 2; ++i) {
           Click(M().discoverButton);
           controller_.Send(kUnknownReply);
           Pump();
         }
       },
       "8"},
  };
  backend().OnModal = [](TForm& form) { Input::CloseRequest(form); };
  const std::filesystem::path file = std::filesystem::path(Home()) / "params.rs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(file, "1\r\n24\r\n1\r\n0\r\n0\r\n1\r\n0\r\n0\r\n1\r\n");
    c.road();
    ASSERT_EQ(M().stepCntCBox->Items.Count(), 0);
    Frames();
    // The program ends: the settings keep the operator's count.
    Application->DestroyForms();
    const std::string saved = ReadBytes(file);
    EXPECT_EQ(saved.substr(0, saved.find("\r\n", 3) + 2), std::string("1\r\n") + c.kept + "\r\n");
    // The next run, with the turntable on: a stepper offers each count.
    StartIdentified();
    EXPECT_EQ(M().stepCntCBox->Text(), c.kept) << "at the next start";
    Application->DestroyForms();
    // The same road, and the turntable identified again in the same run.
    WriteBytes(file, "1\r\n24\r\n1\r\n0\r\n0\r\n1\r\n0\r\n0\r\n1\r\n");
    c.road();
    Frames();
    Click(M().discoverButton);
    ASSERT_EQ(Frames(), std::vector<Bytes>{Bytes({0x4A, 0x00, 0x00})});
    controller_.Send(kStepperReply);
    Pump();
    EXPECT_EQ(M().stepCntCBox->Text(), c.kept) << "at the next identification";
    Application->DestroyForms();
  }
}

}  // namespace
