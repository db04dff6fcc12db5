// The alert window and the transmission alerts: what each alert shows, in
// which states, and what its three ways out do.
#include "tests/unit/UiFixture.h"

namespace {

using AlertTest = MainFixture;

const char* const kTimeoutText = "Przerwa w transmisji\n\rPrzerwać czekanie?";

TEST_F(AlertTest, AlertWindowAsDesigned) {
  CreateWindows();
  TbreakForm& b = *breakForm;
  EXPECT_EQ(b.Caption.Get(), "Informacja");
  EXPECT_EQ(b.BorderStyle, TBorderStyle::bsToolWindow);
  EXPECT_EQ(b.Position, TPosition::poDesigned);
  EXPECT_EQ(b.Left.Get(), 309);
  EXPECT_EQ(b.Top.Get(), 234);
  EXPECT_EQ(b.ClientWidth.Get(), 240);
  EXPECT_EQ(b.ClientHeight.Get(), 87);
  EXPECT_TRUE(b.KeyPreview);
  EXPECT_TRUE(b.txtLabel->Font.Get().Bold);
  EXPECT_EQ(b.txtLabel->Left(), 48);
  EXPECT_EQ(b.txtLabel->Top(), 9);
  EXPECT_EQ(b.Image->Left(), 8);
  EXPECT_EQ(b.Image->Width(), 32);
  EXPECT_FALSE(b.Image->Picture.Get().empty());
  EXPECT_EQ(b.yesBtn->Caption.Get(), "TAK");
  EXPECT_EQ(b.yesBtn->Left(), 82);
  EXPECT_EQ(b.yesBtn->Top(), 55);
  EXPECT_EQ(b.yesBtn->ModalResult, mrNone);
  EXPECT_FALSE(b.OnYes);
  EXPECT_FALSE(b.Visible());
}

TEST_F(AlertTest, MissingReplyRaisesThePauseAlertAndConfirmingItStops) {
  StartProgram();  // identify sent, no answer
  Advance(5999);
  EXPECT_FALSE(breakForm->Visible());
  Advance(1);
  ASSERT_TRUE(breakForm->Visible());
  EXPECT_FALSE(breakForm->Modal());
  EXPECT_EQ(breakForm->txtLabel->Caption.Get(), T(kTimeoutText));
  EXPECT_EQ(breakForm->yesBtn->Caption.Get(), "TAK");
  EXPECT_TRUE(breakForm->OnYes == TNotifyEvent::Of<&TmainForm::AbortByUser>(mainForm));
  EXPECT_EQ(M().State, wsIdentifying) << "the alert changes nothing by itself";
  EXPECT_TRUE(com1_.IsOpen());

  Input::Click(*breakForm->yesBtn);
  EXPECT_FALSE(breakForm->Visible());
  EXPECT_EQ(M().State, wsStopping);
  EXPECT_FALSE(com1_.IsOpen());
  EXPECT_FALSE(RS232Service->ReplyTimer->Enabled);
  Advance(1000);
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_EQ(M().MotorKind, mkUnknown);
  EXPECT_EQ(M().stepCntCBox->Items.Count(), 0);
  EXPECT_EQ(M().StepSize(), 0);
}

TEST_F(AlertTest, ConfirmingDuringARotationSendsTheHalt) {
  StartIdentified();
  Click(M().continueButton);
  Ack();
  EXPECT_EQ(Frames().size(), 2u);  // setup, rotation
  Advance(6000);  // the rotation is never acknowledged
  ASSERT_TRUE(breakForm->Visible());
  Input::Click(*breakForm->yesBtn);
  EXPECT_EQ(Frames(), std::vector<Bytes>{Bytes({0x33, 0x00, 0x00})});
  EXPECT_EQ(M().State, wsStopping);
  EXPECT_TRUE(com1_.IsOpen()) << "the link stays open after a halt";
}

TEST_F(AlertTest, EscapeAndTheCloseBoxAbortNothingAndALateReplyWithdrawsTheAlert) {
  for (bool useEscape : {true, false}) {
    SCOPED_TRACE(useEscape ? "Esc" : "close box");
    if (!mainForm) StartIdentified();
    Pick(M().breakCBox, "0");
    Click(M().startButton);
    Frames();
    Advance(6000);  // the setup is not acknowledged
    ASSERT_TRUE(breakForm->Visible());
    if (useEscape)
      EXPECT_FALSE(Input::KeyDown(*breakForm, breakForm->yesBtn, VK_ESCAPE, {}));
    else
      Input::CloseRequest(*breakForm);
    EXPECT_FALSE(breakForm->Visible());
    EXPECT_EQ(breakForm->ModalResult, mrYes);
    EXPECT_EQ(M().State, wsSeries);
    EXPECT_TRUE(com1_.IsOpen());

    // The late acknowledgement goes on with the series, and withdraws an
    // alert that is visible at that moment (shown again here as if the
    // operator had not dismissed it).
    breakForm->Show();
    Ack();
    EXPECT_FALSE(breakForm->Visible());
    EXPECT_EQ(Frames(), std::vector<Bytes>{Bytes({0x83, 0x80, 0x25})});
    Ack();
    Done();
    EXPECT_EQ(M().State, wsIdle);
  }
}

TEST_F(AlertTest, StrayBytesAndLinkErrorsAreIgnoredOnlyWhenIdleOrStopping) {
  CreateWindows();
  ShowMain();
  const TWorkState states[] = {wsIdle,       wsSingleStep, wsSeries,   wsPaused,     wsPausedStep,
                               wsContinuous, wsStopping,   wsNoDevice, wsIdentifying};
  for (TWorkState s : states) {
    bool shown = s != wsIdle && s != wsStopping;
    M().State = s;
    breakForm->Hide();
    breakForm->OnYes = nullptr;
    M().ShowStrayByteAlert(0x55);
    EXPECT_EQ(breakForm->Visible(), shown) << int(s);
    if (shown) {
      EXPECT_EQ(breakForm->txtLabel->Caption.Get(), T("Błąd transmisji (znak 85)\n\rPrzerwać wykonywanie?"));
      EXPECT_TRUE(breakForm->OnYes == TNotifyEvent::Of<&TmainForm::AbortByUser>(mainForm));
    }
    breakForm->Hide();
    M().ShowLinkErrorAlert(99);
    EXPECT_EQ(breakForm->Visible(), shown) << int(s);
    if (shown) {
      EXPECT_EQ(breakForm->txtLabel->Caption.Get(),
                T("Błąd transmisji spowodowany:\n\r(błąd nieznany)\n\rPrzerwać wykonywanie?"));
    }
    breakForm->Hide();
    M().ShowTimeoutAlert(RS232Service);
    EXPECT_TRUE(breakForm->Visible()) << "a timeout is shown in every state";
  }
}

TEST_F(AlertTest, WrongReplyOnTheWireShowsTheLinkErrorWhole) {
  StartIdentified();
  Click(M().startButton);
  Frames();
  controller_.Send({0xE6});  // not the setup's acknowledgement
  Pump();
  ASSERT_TRUE(breakForm->Visible());
  EXPECT_EQ(breakForm->txtLabel->Caption.Get(),
            T("Błąd transmisji spowodowany:\n\r(błąd transmisji - nieznana funkcja)\n\rPrzerwać wykonywanie?"));
  // The long text is shown whole: the window grows around it.
  EXPECT_LE(breakForm->txtLabel->Right(), breakForm->ClientWidth.Get());
  EXPECT_LE(breakForm->txtLabel->Top() + breakForm->txtLabel->Height(), breakForm->yesBtn->Top());
  EXPECT_LE(breakForm->yesBtn->Top() + breakForm->yesBtn->Height(), breakForm->ClientHeight.Get());

  // The wrong byte completed the awaited reply: no timeout runs any more,
  // and the alert stays until the operator answers it.
  Advance(60000);
  EXPECT_TRUE(breakForm->Visible());
}

TEST_F(AlertTest, ReplyAfterATimeoutHidesWhateverAlertIsVisible) {
  StartIdentified();
  Click(M().startButton);
  Frames();
  Advance(6000);
  EXPECT_EQ(breakForm->txtLabel->Caption.Get(), T(kTimeoutText));
  M().ShowStrayByteAlert(0x01);  // replaces the text; still one window
  ASSERT_TRUE(breakForm->Visible());
  Ack();
  EXPECT_FALSE(breakForm->Visible());
  EXPECT_EQ(Frames().size(), 1u) << "the series goes on";
}

TEST_F(AlertTest, TransmissionAlertAfterADeviceAlertSaysTakAgain) {
  StartIdentified({0x55, 0x00, 0x00});
  EXPECT_EQ(breakForm->yesBtn->Caption.Get(), "Zamknij");
  M().ShowTimeoutAlert(nullptr);
  EXPECT_EQ(breakForm->yesBtn->Caption.Get(), "TAK");
  EXPECT_EQ(breakForm->txtLabel->Caption.Get(), T(kTimeoutText));
}

TEST_F(AlertTest, AlertOfACompletedSeriesStaysVisible) {
  StartIdentified();
  Pick(M().stepCntCBox, "1");
  Click(M().startButton);
  Ack();
  M().ShowStrayByteAlert(0x10);
  Ack();
  Done();
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_TRUE(breakForm->Visible());
}

TEST_F(AlertTest, DelayedNoDeviceAlertOverAVisibleUnknownMotorAlertIsShownModally) {
  StartIdentified({0x55, 0x00, 0x00});
  ASSERT_TRUE(breakForm->Visible());
  com1_.OpenFails = true;
  Click(M().discoverButton);
  EXPECT_TRUE(breakForm->Visible());
  EXPECT_EQ(breakForm->txtLabel->Caption.Get(), T("Nie wykryto urządzenia."));
  int modal = 0;
  backend().OnModal = [&](TForm& f) {
    ++modal;
    EXPECT_TRUE(f.Modal());
    EXPECT_FALSE(M().Usable());
    Input::KeyDown(f, breakForm->yesBtn, VK_ESCAPE, {});
  };
  Advance(1000);
  EXPECT_EQ(modal, 1);
  EXPECT_FALSE(breakForm->Visible());
  EXPECT_TRUE(M().Usable());
  EXPECT_EQ(M().State, wsNoDevice);
}

// The device goes away (the adapter pulled) while the controller is
// awaited: the operator is told, and confirming returns to idle; once the
// device is back a port test finds it.
TEST_F(AlertTest, DeviceGoneWhileAwaitedCanBeLeftForIdle) {
  struct Case {
    const char* name;
    std::function<void(AlertTest&)> road;
    int alertAfterMs;  // 0: at once (the failed read), else the timeout
  };
  const Case cases[] = {
      {"a step in flight",
       [](auto& t) {
         t.Click(t.M().startButton);
         t.Ack();
         t.Ack();
       },
       0},
      {"a rotation", [](auto& t) {
         t.Click(t.M().continueButton);
         t.Ack();
         t.Ack();
       },
       0},
      {"a port test", [](auto& t) { t.Click(t.M().discoverButton); }, 6000},
      {"the countdown of a series: the next step finds no device",
       [](auto& t) {
         t.Click(t.M().startButton);
         t.Ack();
         t.Ack();
         t.Done();
       },
       1000 + 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!mainForm) StartIdentified();
    Pick(M().stepCntCBox, "24");
    c.road(*this);
    com1_.HangUp();
    Pump();
    if (c.alertAfterMs > 0) {
      EXPECT_FALSE(breakForm->Visible());
      Advance(c.alertAfterMs);
    }
    ASSERT_TRUE(breakForm->Visible());
    Input::Click(*breakForm->yesBtn);
    Advance(1000);
    EXPECT_EQ(M().State, wsIdle);
    RS232Service->Disconnect();  // as closing the program would
    EXPECT_FALSE(com1_.IsOpen());
    Click(M().discoverButton);
    controller_.Send(kStepperReply);
    Pump();
    EXPECT_EQ(M().State, wsIdle);
    EXPECT_EQ(M().MotorKind, mkStepper);
    Frames();
  }
}

TEST_F(AlertTest, StoppingTailHidesTheAlert) {
  StartIdentified();
  Click(M().startButton);
  Ack();
  M().ShowStrayByteAlert(0x20);
  Click(M().stopButton);
  Ack();
  Done();
  EXPECT_EQ(M().State, wsStopping);
  EXPECT_TRUE(breakForm->Visible());
  Advance(1000);
  EXPECT_FALSE(breakForm->Visible());
}

}  // namespace

namespace {

// A settings file that is there but cannot be read is said once in the
// alert window, with "Zamknij": at start, or after the no-device alert when
// that comes too.
class SettingsNoticeTest : public AlertTest {
 protected:
  void StartWithUnreadSettings(bool deviceThere) {
    std::filesystem::create_directory(Home() + "/params.rs");  // not a file
    com1_.OpenFails = !deviceThere;
    backend().OnModal = [&](TForm& f) {
      modal.push_back(Cp1250ToUtf8(breakForm->txtLabel->Caption.Get()));
      Input::KeyDown(f, breakForm->yesBtn, VK_ESCAPE, {});
    };
    StartProgram();
  }
  void ExpectNoticeThenClose() {
    ASSERT_TRUE(breakForm->Visible());
    EXPECT_FALSE(breakForm->Modal());
    EXPECT_EQ(breakForm->txtLabel->Caption.Get(), T("Nie można odczytać ustawień."));
    EXPECT_EQ(breakForm->yesBtn->Caption.Get(), T("Zamknij"));
    EXPECT_TRUE(breakForm->reasonLabel->Visible);
    const std::string reason = Cp1250ToUtf8(breakForm->reasonLabel->Caption.Get());
    EXPECT_NE(reason.find("params.rs: to nie jest zwykły plik."), std::string::npos) << reason;
    EXPECT_NE(reason.find("nie zostaną zapisane"), std::string::npos) << reason;
    Click(breakForm->yesBtn);
    EXPECT_FALSE(breakForm->Visible());
  }
  std::vector<std::string> modal;  // the modal alerts' texts, in order
};

TEST_F(SettingsNoticeTest, AtStart) {
  StartWithUnreadSettings(true);
  ExpectNoticeThenClose();
  Advance(7000);
  EXPECT_TRUE(modal.empty());
}

TEST_F(SettingsNoticeTest, AfterTheNoDeviceAlertAndOnce) {
  StartWithUnreadSettings(false);
  EXPECT_FALSE(breakForm->Visible()) << "the no-device alert comes first, a second later";
  Advance(1000);
  EXPECT_EQ(modal, std::vector<std::string>{"Nie wykryto urządzenia."});
  ExpectNoticeThenClose();
  // A later failed port test brings the no-device alert alone.
  Click(M().discoverButton);
  Advance(1000);
  EXPECT_EQ(modal.size(), 2u);
  EXPECT_FALSE(breakForm->Visible());
  EXPECT_FALSE(breakForm->reasonLabel->Visible) << "the no-device alert has no reason to add here";
}

// An alert that takes the window while the notice is unread (the
// controller answers with an unknown motor, or not at all) is shown; the
// notice comes back when that alert ends, however it ends, and no alert's
// withdrawal takes the notice away.
TEST_F(SettingsNoticeTest, ComesBackAfterAnAlertThatTookItsPlace) {
  struct Case {
    const char* name;
    std::function<void(SettingsNoticeTest&)> raise;  // the other alert, over the notice
    std::function<void(SettingsNoticeTest&)> end;
  };
  const Case cases[] = {
      {"unknown motor, closed", [](auto& t) { t.controller_.Send({0x55, 0x00, 0x00}), t.Pump(); },
       [](auto& t) { t.Click(breakForm->yesBtn); }},
      {"no reply, confirmed", [](auto& t) { t.Advance(6000); }, [](auto& t) { t.Click(breakForm->yesBtn); }},
      {"no reply, Escape", [](auto& t) { t.Advance(6000); },
       [](auto&) { Input::KeyDown(*breakForm, breakForm->yesBtn, VK_ESCAPE, {}); }},
      {"no reply, the reply after all",
       [](auto& t) { t.Advance(6000); },
       [](auto& t) { t.controller_.Send(kStepperReply), t.Pump(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWithUnreadSettings(true);
    ASSERT_EQ(breakForm->txtLabel->Caption.Get(), T("Nie można odczytać ustawień."));
    c.raise(*this);
    ASSERT_TRUE(breakForm->Visible());
    ASSERT_NE(breakForm->txtLabel->Caption.Get(), T("Nie można odczytać ustawień."));
    c.end(*this);
    Advance(1500);  // a stop under way ends, and takes back its alert
    ExpectNoticeThenClose();
    // Read once, it is done: nothing of the run brings it back.
    Advance(8000);
    EXPECT_FALSE(breakForm->Visible() && breakForm->txtLabel->Caption.Get() == T("Nie można odczytać ustawień."));
    EXPECT_TRUE(modal.empty());
    Application->DestroyForms();
  }
}

}  // namespace
