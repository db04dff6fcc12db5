// The main window on the test backend: its layout and texts, the motor
// identification and step geometry, the work states driven by the operator
// and a scripted controller in virtual time, and the alerts.
#include <clocale>

#include "tests/unit/UiFixture.h"

namespace {

using MainWindowTest = MainFixture;

// --- layout and texts ---

TEST_F(MainWindowTest, StringTableHoldsTheProgramsTextsByteForByte) {
  // The expected texts are written in UTF-8, while LoadStr returns the program's own single-byte
  // text. T() bridges the two, so an entry here must stay plain UTF-8.
  struct Entry {
    int id;
    const char* utf8;
  };
  const Entry entries[] = {
      {65280, "pomoc.txt"},
      {65281, "pomoc.rtf"},
      {65282, "pomoc.pdf"},
      {65296, "O Autorach"},
      {65297, "Wersja %s"},
      {65298, "Pomoc"},
      {65299, "(błąd ramki)"},
      {65300, "(błąd portu drukarki)"},
      {65301, "(błąd czytania znaku)"},
      {65302, "(błąd czytania liczby błędów)"},
      {65303, "(błąd pisania znaku)"},
      {65304, "(błąd czytania referencji)"},
      {65305, "(błąd połączenia)"},
      {65306, "(błąd transmisji - nieznany kierunek obrotu)"},
      {65307, "(błąd transmisji - nieznana funkcja)"},
      {65308, "(błąd nieznany)"},
      {65309, "Przerwa w transmisji\n\rPrzerwać czekanie?"},
      {65310, "Błąd transmisji (znak %d)\n\rPrzerwać wykonywanie?"},
      {65311, "Błąd transmisji spowodowany:\n\r%s\n\rPrzerwać wykonywanie?"},
      {65312, "Kierunek obrotu:"},
      {65313, "w lewo"},
      {65314, "w prawo"},
      {65315, "Pozostało kroków:"},
      {65316, "Kolejny krok za:"},
      {65317, "Test portu"},
      {65318, "Start"},
      {65319, "Krok"},
      {65320, "Pauza"},
      {65321, "Dalej"},
      {65322, "Stop"},
      {65323, "Ciągła"},
      {65324, "Nie znany silnik."},
      {65325, "Nie wykryto urządzenia."},
      {65326, "TAK"},
      {65327, "Zamknij"},
      {65329, "ROTOKAM v3.1    SN:   0"},
      {65330, "ROTOKAM v3.1     silnik DC    SN:   %d"},
      {65331, "ROTOKAM v3.1     silnik krokowy    SN:   %d"},
      {65332, "ROTOKAM v3.1     silnik nieznany"},
      {65333, "Info"},
      {65334, "Pomoc"},
      {65335, "Port:"},
      {65336, "Liczba zdjęć:"},
      {65337, "Liczba stopni na krok:"},
      {65338, "Sterowanie aparatem:"},
      {65339, "Sterowanie ostrością:"},
      {65340, "Liczba obrotów:"},
      {65341, "Prędkość obrotu:"},
      {65342, "Czas zatrzymania:"},
      {65343, "Czas na wykonanie zdjęcia:"},
  };
  // Equal sizes, together with the loop below finding every id listed here, leave no room for a
  // text in the table that this list lacks. A new program text therefore has to be added here too.
  EXPECT_EQ(constants::StringTable().size(), std::size(entries));
  for (const auto& e : entries) EXPECT_EQ(LoadStr(e.id), T(e.utf8)) << e.id;
  // A few spelled out in bytes: the Polish letters and the exact blanks.
  EXPECT_EQ(LoadStr(65341), "Pr\xEA" "dko\x9C\xE6 obrotu:");
  // In Windows-1250 \xB3 is ł and \xF3 is ó. The literal for 65341 is split after \xEA because the
  // d that follows is a hex digit and would be read into the escape; here o and w are not hex
  // digits, so no split is needed.
  EXPECT_EQ(LoadStr(65315), "Pozosta\xB3o krok\xF3w:");
  // The blanks are built by count, four before SN: and three after it, so that an editor or a
  // reader cannot lose one unnoticed.
  EXPECT_EQ(LoadStr(65329), "ROTOKAM v3.1" + std::string(4, ' ') + "SN:" + std::string(3, ' ') + "0");
  // "Przerwa w transmisji" is 20 characters long, so offset 20 is where the line break starts. The
  // order is line feed first, then carriage return, the reverse of the usual pair, and it has to
  // stay so.
  EXPECT_EQ(LoadStr(65309).substr(20, 2), "\n\r");
  // These ids lie just outside the used ranges: after the help files, before "O Autorach", in the
  // gap after "Zamknij" and past the last label. An unknown id has to raise an Exception instead
  // of giving an empty text.
  for (int missing : {65283, 65295, 65328, 65344}) EXPECT_THROW(LoadStr(missing), Exception) << missing;
}

// Works on windows that are created but not yet started, so the captions and sizes are those of
// the design, before settings or a motor reply can change them. Positions are compared first, then
// the labels with their fonts, and last the order in which the controls were declared.
TEST_F(MainWindowTest, EveryControlHasItsPlaceTabOrderAndText) {
  CreateWindows();
  struct Place {
    TControl* control;
    int left, top, width, height;
    int tabOrder;
    const char* text;  // UTF-8; null for lists
  };
  TmainForm& m = M();
  const Place places[] = {
      {m.portCBox, 168, 8, 73, 21, 0, nullptr},
      {m.stepCntCBox, 168, 38, 73, 21, 1, nullptr},
      {m.cameraControlCBox, 13, 102, 171, 17, 2, "Sterowanie aparatem:"},
      {m.sharpnessCBox, 13, 132, 171, 17, 3, "Sterowanie ostrością:"},
      {m.breakCBox, 168, 158, 73, 21, 4, nullptr},
      {m.delayCBox, 168, 188, 73, 21, 5, nullptr},
      {m.directCBox, 168, 218, 73, 21, 6, nullptr},
      {m.cycleCBox, 168, 248, 73, 21, 7, nullptr},
      {m.discoverButton, 336, 8, 75, 25, 8, "Test portu"},
      {m.startButton, 336, 40, 75, 25, 9, "Start"},
      {m.stepButton, 336, 72, 75, 25, 10, "Krok"},
      {m.pauseButton, 336, 104, 75, 25, 11, "Pauza"},
      {m.stopButton, 336, 136, 75, 25, 12, "Stop"},
      {m.continueButton, 336, 168, 75, 25, 13, "Ciągła"},
      {m.speedCBox, 168, 278, 73, 21, 14, nullptr},
  };
  for (const auto& p : places) {
    // For a list p.text is null; gtest prints a null character pointer as (null), so streaming it
    // is allowed here, unlike with a standard stream.
    EXPECT_EQ(p.control->Left(), p.left) << p.text;
    EXPECT_EQ(p.control->Top(), p.top) << p.text;
    EXPECT_EQ(p.control->Width(), p.width) << p.text;
    EXPECT_EQ(p.control->Height(), p.height) << p.text;
    EXPECT_EQ(p.control->TabOrder.Get(), p.tabOrder) << p.text;
    if (p.text) {
      EXPECT_EQ(p.control->Caption.Get(), T(p.text));
    }
  }
  // Labels size themselves: they keep their left edge (the captions) or
  // their right edge (the four large labels).
  struct LabelPlace {
    // The width is left out on purpose of the comparison, since it follows from the text and the
    // font; one edge and the top are enough to fix the place.
    TLabel* label;
    int left, top;  // left edge, or right edge when right-aligned
    const char* text;
  };
  const LabelPlace labels[] = {
      {m.portLabel, 16, 12, "Port:"},
      {m.stepCntLabel, 16, 42, "Liczba zdjęć:"},
      {m.arcLabel, 16, 72, "Liczba stopni na krok:"},
      {m.arcValueLabel, 172, 72, "0"},
      {m.breakLabel, 16, 162, "Czas zatrzymania:"},
      {m.delayLabel, 16, 192, "Czas na wykonanie zdjęcia:"},
      {m.directLabel, 16, 222, "Kierunek obrotu:"},
      {m.cycleLabel, 16, 252, "Liczba obrotów:"},
      {m.speedLabel, 16, 282, "Prędkość obrotu:"},
      {m.stepRemainLabel, 297, 314, "Pozostało kroków:"},
      {m.currBreakLabel, 297, 386, "Kolejny krok za:"},
      {m.remainStepLabel, 414, 290, "0"},
      {m.nextStepValueLabel, 414, 362, "0"},
  };
  for (const auto& l : labels) {
    // The label's own alignment decides which edge is compared. remainStepLabel, for example, must
    // end at 414, so when its "0" becomes "24" it grows to the left and stays inside the window,
    // which is 424 wide.
    bool right = l.label->Alignment == TAlignment::taRightJustify;
    EXPECT_EQ(right ? l.label->Right() : l.label->Left(), l.left) << l.text;
    EXPECT_EQ(l.label->Top(), l.top) << l.text;
    EXPECT_EQ(l.label->Caption.Get(), T(l.text));
    EXPECT_EQ(l.label->TabOrder.Get(), -1);
  }
  const TColor green = RGBColor(0, 128, 0), blue = RGBColor(0, 0, 255);
  // The extra parentheses around TFont{...} are needed: the preprocessor does not treat braces as
  // grouping, so the commas inside would otherwise split the macro's arguments.
  EXPECT_EQ(m.stepRemainLabel->Font.Get(), (TFont{"MS Sans Serif", -32, true, false, green}));
  EXPECT_EQ(m.remainStepLabel->Font.Get(), (TFont{"Arial", -64, true, false, green}));
  EXPECT_EQ(m.currBreakLabel->Font.Get(), (TFont{"MS Sans Serif", -32, true, false, blue}));
  EXPECT_EQ(m.nextStepValueLabel->Font.Get(), (TFont{"Arial", -64, true, false, blue}));
  EXPECT_EQ(m.portLabel->Font.Get(), (TFont{"MS Sans Serif", -11, false, false, clWindowText}));

  // The order of declaration.
  std::vector<TControl*> declared(m.Controls().begin(), m.Controls().end());
  // Compares pointers, so the identity and order of the controls count. The 15 controls and 13
  // labels checked above make up these 28, which means a control added to the window fails here
  // until it is listed with its place.
  std::vector<TControl*> expected = {m.stepCntLabel, m.portCBox, m.arcLabel, m.breakLabel, m.directLabel,
                                     m.stepCntCBox, m.startButton, m.pauseButton, m.stopButton,
                                     m.stepRemainLabel, m.breakCBox, m.stepButton, m.currBreakLabel,
                                     m.portLabel, m.directCBox, m.arcValueLabel, m.remainStepLabel,
                                     m.nextStepValueLabel, m.delayLabel, m.delayCBox, m.continueButton,
                                     m.discoverButton, m.cameraControlCBox, m.sharpnessCBox, m.cycleLabel,
                                     m.cycleCBox, m.speedLabel, m.speedCBox};
  EXPECT_EQ(declared, expected);
}

TEST_F(MainWindowTest, WindowListsMenuAndTimersAsDesigned) {
  CreateWindows();
  TmainForm& m = M();
  EXPECT_EQ(m.Caption.Get(), "ROTOKAM v3.1    SN:   0");
  EXPECT_EQ(m.ClientWidth.Get(), 424);
  EXPECT_EQ(m.ClientHeight.Get(), 444);
  EXPECT_EQ(m.BorderStyle, TBorderStyle::bsSingle);
  EXPECT_EQ(m.Position, TPosition::poScreenCenter);
  EXPECT_EQ(m.Color.Get(), clBtnFace);
  EXPECT_EQ(m.Font.Get(), (TFont{"MS Sans Serif", -11, false, false, clWindowText}));
  EXPECT_FALSE(m.Icon.Get().empty());
  EXPECT_EQ(Application->MainForm(), &m);

  // Takes the whole list at once, so that a missing, extra or misplaced entry fails the
  // comparison, not only a wrong text.
  auto items = [](TComboBox* l) { return l->Items.Items(); };
  using S = std::vector<AnsiString>;
  EXPECT_EQ(items(m.portCBox), (S{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}));
  EXPECT_EQ(items(m.directCBox), (S{T("w lewo"), T("w prawo")}));
  EXPECT_EQ(items(m.delayCBox), (S{"0", "1", "2", "3", "5", "10"}));
  EXPECT_EQ(items(m.cycleCBox), (S{"0", "1", "2", "3", "4", "5", "7", "10", "15", "20", "30", "50", "100"}));
  // The entries run from "0" to "60", hence 61 of them, with the last at index 60.
  EXPECT_EQ(m.breakCBox->Items.Count(), 61);
  EXPECT_EQ(m.breakCBox->Items[60], "60");
  EXPECT_EQ(items(m.speedCBox), (S{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  // The photo counts depend on the motor, so this list stays empty until an identification fills
  // it.
  EXPECT_EQ(m.stepCntCBox->Items.Count(), 0);
  // Before the settings are loaded no list shows anything.
  for (TComboBox* l : {m.portCBox, m.stepCntCBox, m.breakCBox, m.directCBox, m.delayCBox, m.cycleCBox, m.speedCBox})
    EXPECT_EQ(l->Text(), "");

  ASSERT_EQ(m.Menu, m.MainMenu);
  ASSERT_EQ(m.MainMenu->Items, (std::vector<TMenuItem*>{m.infoMMI, m.helpMMI}));
  EXPECT_EQ(m.infoMMI->Caption.Get(), "Info");
  EXPECT_EQ(m.helpMMI->Caption.Get(), "Pomoc");
  // No timer may run before an operation starts it. The one-second interval is what the countdown
  // and the delayed alerts are measured in.
  for (TTimer* t : {m.stepTimer, m.stoppingTimer, m.messageTimer}) {
    EXPECT_FALSE(t->Enabled);
    EXPECT_EQ(t->Interval.Get(), 1000u);
  }
  // -1 marks that no count has been set yet; an identification replaces it with the selected photo
  // count.
  EXPECT_EQ(m.StepsLeft, -1);
  EXPECT_FALSE(m.StopRequested);
  EXPECT_EQ(m.HomeDir, Home());
}

// --- start-up and identification ---

TEST_F(MainWindowTest, StartUpIdentifiesOnTheSavedPortAndClosesTheLink) {
  // StartProgram stops with the identification request sent and no reply given, so the waiting
  // state can be checked before the controller answers.
  StartProgram();
  EXPECT_EQ(M().State, wsIdentifying);
  EXPECT_EQ(Usable(), "");
  EXPECT_EQ(RS232Service->GetPortName(), "COM1");
  EXPECT_EQ(M().portCBox->Text(), "COM1");
  // The link has to stay open while the reply is awaited; it is closed further down, once the
  // motor is known.
  EXPECT_TRUE(com1_.IsOpen());
  EXPECT_EQ(Frames(), std::vector<Bytes>{Bytes({0x4A, 0x00, 0x00})});
  EXPECT_EQ(M().Caption.Get(), "ROTOKAM v3.1    SN:   0");
  // Send only plays the controller's part; Pump lets the program take in the bytes, so the checks
  // of the new state must come after it.
  controller_.Send(kStepperReply);
  Pump();
  EXPECT_EQ(M().State, wsIdle);
  EXPECT_EQ(M().MotorKind, mkStepper);
  EXPECT_EQ(M().Caption.Get(), "ROTOKAM v3.1     silnik krokowy    SN:   4660");
  EXPECT_FALSE(com1_.IsOpen());
  EXPECT_EQ(Usable(), "test start step rotate port settings");
  EXPECT_EQ(M().stepCntCBox->Items.Count(), 18);
  EXPECT_EQ(M().stepCntCBox->Text(), "1");
  EXPECT_EQ(M().arcValueLabel->Caption.Get(), "360.0");
  // Counters gives the steps left and then the seconds to the next step: here one photo and a
  // pause of one second.
  EXPECT_EQ(Counters(), "1/1");
}

TEST_F(MainWindowTest, IdentificationSelectsTheLargestOfferedCountNotAboveTheSavedOne) {
  struct Case {
    int saved;
    const char* dc;
    const char* stepper;
  };
  // A DC motor offers 72 and then 144, so a saved 100 gives 72; a stepper offers 96 and then 128,
  // so it gives 96. For 0 and -7 no offered count is small enough, and the smallest one, 1, is
  // selected.
  const Case cases[] = {{100, "72", "96"}, {150, "144", "150"}, {5, "4", "4"}, {1, "1", "1"}, {0, "1", "1"},
                        {-7, "1", "1"}};
  StartProgram();
  for (const auto& c : cases) {
    for (bool dc : {true, false}) {
      // As at the first identification: the list is empty, and the saved
      // count stands for the operator's choice.
      M().stepCntCBox->Items.Clear();
      M().ChosenPhotoCount = c.saved;
      // Called directly, without a controller, so that only the choice of the count is tested.
      // StepsLeft must follow the selection made here.
      M().MotorIdentified(dc ? mkDC : mkStepper, 1);
      EXPECT_EQ(M().stepCntCBox->Text(), dc ? c.dc : c.stepper) << c.saved << (dc ? " DC" : " stepper");
      EXPECT_EQ(M().StepsLeft, StrToIntDef(M().stepCntCBox->Text(), 0));
    }
  }
  // The last round of the loop left the stepper's counts in the list, so the call below really
  // replaces the contents and selects anew, and the counter would notice any OnChange raised by
  // that.
  int changes = 0;
  M().stepCntCBox->OnChange = TNotifyEvent::Fn([&](TObject*) { ++changes; });
  M().MotorIdentified(mkDC, 1);
  EXPECT_EQ(changes, 0) << "a selection made by the identification is not the operator's";
}

TEST_F(MainWindowTest, CaptionsCarryTheSerialNumber) {
  struct Case {
    Bytes reply;
    const char* caption;
  };
  // The first byte tells the motor kind and the other two hold the serial number, low byte first:
  // 0x34, 0x12 is 0x1234, or 4660. The pair 0xFF, 0xFF must read as 65535, not as a negative
  // number.
  const Case cases[] = {
      {{0xC1, 0x00, 0x00}, "ROTOKAM v3.1     silnik DC    SN:   0"},
      {{0xC1, 0x07, 0x00}, "ROTOKAM v3.1     silnik DC    SN:   7"},
      {{0xC2, 0x34, 0x12}, "ROTOKAM v3.1     silnik krokowy    SN:   4660"},
      {{0xC2, 0xFF, 0xFF}, "ROTOKAM v3.1     silnik krokowy    SN:   65535"},
  };
  StartProgram();
  // Each round answers a request that is already pending: the first comes from the start-up, the
  // later ones from the click on the port test at the end of the round before.
  for (const auto& c : cases) {
    Frames();
    controller_.Send(c.reply);
    Pump();
    EXPECT_EQ(M().Caption.Get(), c.caption);
    EXPECT_FALSE(com1_.IsOpen());
    Click(M().discoverButton);  // the port test identifies again
    // A port test waits in wsStopping, whereas the identification at start-up waits in
    // wsIdentifying.
    EXPECT_EQ(M().State, wsStopping);
  }
}

TEST_F(MainWindowTest, UnknownMotorEmptiesTheListAndAlerts) {
  // The first byte, 0x55, matches neither motor kind; the serial number after it is not shown in
  // the caption.
  StartIdentified({0x55, 0x34, 0x12});
  EXPECT_EQ(M().MotorKind, mkUnknown);
  EXPECT_EQ(M().State, wsNoDevice);
  EXPECT_EQ(M().Caption.Get(), "ROTOKAM v3.1     silnik nieznany");
  EXPECT_EQ(M().stepCntCBox->Items.Count(), 0);
  // With an empty list PhotoCount falls back to 1, and StepsLeft and the large label follow it.
  // The step size is 0 all the same, and the degrees show "0" instead of 360.0, because the motor
  // is not known.
  EXPECT_EQ(M().PhotoCount(), 1);
  EXPECT_EQ(M().StepsLeft, 1);
  EXPECT_EQ(M().StepSize(), 0);
  EXPECT_EQ(M().arcValueLabel->Caption.Get(), "0");
  EXPECT_EQ(M().remainStepLabel->Caption.Get(), "1");
  // Only the port test and the port list stay usable, as these are the ways to identify again.
  EXPECT_EQ(Usable(), "test port");
  EXPECT_FALSE(com1_.IsOpen());
  EXPECT_TRUE(breakForm->Visible());
  // This alert is not modal, so the test can go on and click its button itself. With no OnYes set,
  // the click closes the alert and leaves the state as it was.
  EXPECT_FALSE(breakForm->Modal());
  EXPECT_EQ(breakForm->txtLabel->Caption.Get(), "Nie znany silnik.");
  EXPECT_EQ(breakForm->yesBtn->Caption.Get(), "Zamknij");
  EXPECT_FALSE(breakForm->OnYes);
  Input::Click(*breakForm->yesBtn);
  EXPECT_FALSE(breakForm->Visible());
  EXPECT_EQ(M().State, wsNoDevice);
}

TEST_F(MainWindowTest, DegreesPerStepWithOneDecimalAndAPointWhateverTheLocale) {
  // A locale whose decimal separator is a comma must not change the point.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // The text setlocale returns may be overwritten by the next call, so it is copied before the
  // locale is changed.
  std::string saved = previous ? previous : "C";
  ASSERT_NE(std::setlocale(LC_ALL, "pl_PL.UTF-8"), nullptr) << "the test set-up installs the pl_PL.UTF-8 locale";
  // Without a decimal comma in force the test would pass without proving anything, so this is a
  // precondition.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  struct Case {
    const Bytes& motor;
    const char* photos;
    const char* degrees;
  };
  // The value is 360 divided by the photos, to one decimal: 360 / 64 = 5.625 gives 5.6. For 32
  // photos it is exactly 11.25, a tie that must go up to 11.3; rounding ties to the even digit
  // would give 11.2.
  const Case cases[] = {{kStepperReply, "32", "11.3"}, {kStepperReply, "64", "5.6"}, {kStepperReply, "96", "3.8"},
                        {kStepperReply, "128", "2.8"}, {kStepperReply, "150", "2.4"}, {kDCReply, "144", "2.5"},
                        {kDCReply, "16", "22.5"},      {kDCReply, "1", "360.0"}};
  StartProgram();
  for (const auto& c : cases) {
    // In the first round the start-up request still waits for its reply, so no click is needed.
    // Later rounds start from wsIdle and have to ask again before the next motor can answer.
    if (M().State == wsIdle) Click(M().discoverButton);
    controller_.Send(c.motor);
    Pump();
    Pick(M().stepCntCBox, c.photos);
    EXPECT_EQ(M().arcValueLabel->Caption.Get(), c.degrees) << c.photos;
    EXPECT_EQ(M().remainStepLabel->Caption.Get(), c.photos);
  }
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST_F(MainWindowTest, StepSizeForEveryOfferedCount) {
  // Photo count, step size of a DC motor (0: not offered), of a stepper.
  const int table[][3] = {{1, 144, 9600}, {2, 72, 4800}, {3, 48, 3200}, {4, 36, 2400}, {6, 24, 1600},
                          {8, 18, 1200},  {9, 16, 0},    {10, 0, 960},  {12, 12, 800}, {16, 9, 600},
                          {18, 8, 0},     {20, 0, 480},  {24, 6, 400},  {32, 0, 300},  {36, 4, 0},
                          {48, 3, 200},   {64, 0, 150},  {72, 2, 0},    {75, 0, 128},  {96, 0, 100},
                          {128, 0, 75},   {144, 1, 0},   {150, 0, 64}};
  StartProgram();
  int offered[2] = {0, 0};
  for (int kind = 0; kind < 2; ++kind) {
    M().MotorIdentified(kind == 0 ? mkDC : mkStepper, 0);
    for (const auto& row : table) {
      // Column 0 holds the photo count, so 1 + kind picks the DC column for 0 and the stepper
      // column for 1.
      int expected = row[1 + kind];
      int index = M().stepCntCBox->Items.IndexOf(IntToStr(row[0]));
      // IndexOf gives a negative index for a text not in the list, so a count with step size 0
      // must be absent and any other must be present.
      EXPECT_EQ(index >= 0, expected != 0) << row[0];
      if (index < 0) continue;
      ++offered[kind];
      M().stepCntCBox->ItemIndex = index;
      EXPECT_EQ(M().StepSize(), expected) << row[0] << (kind ? " stepper" : " DC");
    }
  }
  // These totals guard the table itself: a row dropped by mistake would otherwise only make the
  // loop check less. The 18 also agrees with the list length checked after start-up.
  EXPECT_EQ(offered[0], 15);
  EXPECT_EQ(offered[1], 18);
}

TEST_F(MainWindowTest, CameraModeDirectionAndReaders) {
  StartIdentified();
  // Camera box, focus box, mode.
  const int boxes[][3] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 2}, {1, 1, 3}};
  // The mode is a sum of two bits: the camera box adds 1 and the focus box adds 2, so both
  // together give 3.
  for (const auto& b : boxes) {
    M().cameraControlCBox->Checked = b[0] != 0;
    M().sharpnessCBox->Checked = b[1] != 0;
    EXPECT_EQ(M().CameraMode(), b[2]);
  }
  M().directCBox->ItemIndex = 1;
  EXPECT_TRUE(M().IsRightward());
  M().directCBox->ItemIndex = 0;
  EXPECT_FALSE(M().IsRightward());
  // With nothing selected the direction counts as leftward.
  M().directCBox->ItemIndex = -1;
  EXPECT_FALSE(M().IsRightward());

  // Empty and non-numeric texts give each reader its default.
  struct Reader {
    TComboBox* list;
    std::function<int()> read;
    int fallback;
  };
  TmainForm& m = M();
  // PhotoCount is the one reader that falls back to 1; the others fall back to 0.
  const Reader readers[] = {
      {m.stepCntCBox, [&] { return m.PhotoCount(); }, 1},   {m.cycleCBox, [&] { return m.TurnCount(); }, 0},
      {m.breakCBox, [&] { return m.PauseSeconds(); }, 0},   {m.speedCBox, [&] { return m.RotationSpeed(); }, 0},
      {m.delayCBox, [&] { return m.PhotoTime(); }, 0},
  };
  for (const auto& r : readers) {
    r.list->ItemIndex = -1;
    EXPECT_EQ(r.read(), r.fallback);
    // Add returns the index of the new entry, so the added text is selected in the same statement.
    r.list->ItemIndex = r.list->Items.Add("abc");
    EXPECT_EQ(r.read(), r.fallback);
    // The whole text must be a number: the trailing blank in "7 " makes it invalid, and the reader
    // gives its default instead of 7. The "10" below shows that the reader does follow a valid
    // entry.
    r.list->ItemIndex = r.list->Items.Add("7 ");
    EXPECT_EQ(r.read(), r.fallback);
    r.list->ItemIndex = r.list->Items.Add("10");
    EXPECT_EQ(r.read(), 10);
  }
}

}  // namespace
