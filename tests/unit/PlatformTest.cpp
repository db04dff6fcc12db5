// Our window library on the test backend: timers, lists, modal displays,
// the error box, key handling and the order of destruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/Input.h"
#include "platform/testing/TestBackend.h"

using testing_backend::TestApp;

namespace {

// These tests drive the window library on a virtual clock, so timers, modal loops and the message
// loop run without real waiting. PlainForm gives a test one button, one list and one stopped
// timer. The PlatformTest fixture builds a fresh application and backend for each test. A test
// creates forms through Application, attaches handlers that count or log, then acts as the
// operator through Input or moves time with Advance. ShowModal and Run move the clock themselves,
// so what ends them must be set up before the call.
class PlainForm : public TForm {
 public:
  explicit PlainForm(TComponent* owner) : TForm(owner) {
    button = new TButton(this);
    list = new TComboBox(this);
    list->Items.Assign({"a", "b", "c"});
    timer = new TTimer(this);
    // A new timer is already running, as NewIntervalRestartsARunningTimer relies on; left on, it
    // would tick in tests that don't use it.
    timer->Enabled = false;
  }
  TButton* button;
  TComboBox* list;
  TTimer* timer;
};

struct PlatformTest : ::testing::Test {
  // Must stay declared before the reference below, which binds to a member of it. As each test has
  // its own app, the clock starts at 0 and tests may compare NowMs with absolute values.
  TestApp app;
  testing_backend::TestBackend& backend = app.backend;
};

// --- timers ---

struct TimerStep {
  int at;        // virtual ms at which the switch is set
  bool enabled;  // the value it is set to
};
struct TimerCase {
  const char* name;
  std::vector<TimerStep> steps;
  // Virtual ms at which the case ends, counted like the steps from the timer's creation.
  int until;
  std::vector<int> ticks;  // virtual ms of each tick
};

// Only a real change of Enabled restarts the period. Setting true at 600 on a running timer leaves
// the ticks at 1000 and 2000, while off at 600 and on at 700 gives 700 + 1000 = 1700, then 2700.
TEST(TimerTest, EnabledIsASwitch) {
  const TimerCase cases[] = {
      {"runs every second", {{0, true}}, 3500, {1000, 2000, 3000}},
      {"enabling a running timer keeps its period", {{0, true}, {600, true}, {1500, true}}, 2500, {1000, 2000}},
      {"off and on starts a full period", {{0, true}, {600, false}, {700, true}}, 2800, {1700, 2700}},
      {"disabled never ticks", {{0, true}, {999, false}}, 5000, {}},
  };
  for (const auto& c : cases) {
    TestApp local;
    TTimer timer(nullptr);
    timer.Enabled = false;
    std::vector<int> ticks;
    std::int64_t start = local.backend.NowMs();
    timer.OnTimer = TNotifyEvent::Fn([&](TObject*) { ticks.push_back(static_cast<int>(local.backend.NowMs() - start)); });
    int now = 0;
    for (const auto& step : c.steps) {
      // Advance takes a distance, not a time, so steps must be listed in ascending order. Time
      // moves before the switch is set, so ticks due up to then still come under the old setting.
      local.backend.Advance(step.at - now);
      now = step.at;
      timer.Enabled = step.enabled;
    }
    local.backend.Advance(c.until - now);
    EXPECT_EQ(ticks, c.ticks) << c.name;
  }
}

TEST_F(PlatformTest, NewIntervalRestartsARunningTimer) {
  TTimer timer(nullptr);
  std::vector<std::int64_t> ticks;
  timer.OnTimer = TNotifyEvent::Fn([&](TObject*) { ticks.push_back(backend.NowMs()); });
  backend.Advance(500);
  // The 500 ms already waited are dropped: the next ticks come at 500 + 300 = 800 and at 1100, and
  // the one at 1400 lies past the end at 1200.
  timer.Interval = 300u;
  backend.Advance(700);
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{800, 1100}));
}

// --- lists ---

TEST_F(PlatformTest, OnlyTheOperatorsPickRaisesTheChangeEvent) {
  PlainForm* form;
  Application->CreateForm(form);
  form->Show();
  int changes = 0;
  form->list->OnChange = TNotifyEvent::Fn([&](TObject*) { ++changes; });

  form->list->ItemIndex = 2;  // from code
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(form->list->Text(), "c");

  Input::Pick(*form->list, 1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(form->list->Text(), "b");

  form->list->Enabled = false;
  Input::Pick(*form->list, 0);
  EXPECT_EQ(changes, 1) << "a disabled list cannot be picked from";
  EXPECT_EQ(form->list->ItemIndex, 1);

  // Emptying the list drops the selection to -1, and this too counts as a change from code, so no
  // event is raised.
  form->list->Items.Clear();
  EXPECT_EQ(form->list->ItemIndex, -1);
  EXPECT_EQ(form->list->Text(), "");
  EXPECT_EQ(changes, 1);
}

// --- modal display ---

TEST_F(PlatformTest, ModalDisplayKeepsTimersRunningAndBlocksOtherWindows) {
  PlainForm* main;
  PlainForm* dialog;
  // The first form created becomes the main window, so the order of these two calls matters:
  // closing this one would end the application.
  Application->CreateForm(main);
  Application->CreateForm(dialog);
  main->Show();
  int mainClicks = 0;
  main->button->OnClick = TNotifyEvent::Fn([&](TObject*) { ++mainClicks; });

  // A timer of the main window goes on during the modal display and ends
  // it after three ticks.
  int ticks = 0;
  // Setting ModalResult from any handler ends ShowModal. With ticks at 1000, 2000 and 3000, the
  // third one ends it at 3000 ms.
  main->timer->OnTimer = TNotifyEvent::Fn([&](TObject*) {
    if (++ticks == 3) dialog->ModalResult = mrOk;
  });
  main->timer->Enabled = true;
  // The backend calls this while the form is displayed modally, which is the only chance to act as
  // the operator before ShowModal returns.
  backend.OnModal = [&](TForm& f) {
    EXPECT_EQ(&f, dialog);
    EXPECT_FALSE(main->Usable());
    Input::Click(*main->button);  // blocked
    Input::CloseRequest(*main);   // blocked too
  };

  EXPECT_EQ(dialog->ShowModal(), mrOk);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(backend.NowMs(), 3000);
  EXPECT_EQ(mainClicks, 0);
  // Would be true if the close request on the main window had got through.
  EXPECT_FALSE(Application->Terminated());
  EXPECT_FALSE(dialog->Visible());
  EXPECT_TRUE(main->Usable());
  Input::Click(*main->button);
  EXPECT_EQ(mainClicks, 1);
}

TEST_F(PlatformTest, CloseRequestOnAModalWindowGivesCancelToItsCloseHandler) {
  PlainForm* main;
  PlainForm* dialog;
  Application->CreateForm(main);
  Application->CreateForm(dialog);
  main->Show();
  std::vector<TModalResult> seenOnClose;
  // Records the result at the moment the handler runs, which shows that mrCancel is set before
  // OnClose and not after it.
  dialog->OnClose = TCloseEvent::Fn([&](TObject*, TCloseAction&) { seenOnClose.push_back(dialog->ModalResult); });
  backend.OnModal = [&](TForm& f) { Input::CloseRequest(f); };
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
  EXPECT_EQ(seenOnClose, (std::vector<TModalResult>{mrCancel}));

  // A close handler may replace the result; caNone keeps the window open
  // until the next request (here from a timer, a second later).
  int attempts = 0;
  dialog->OnClose = TCloseEvent::Fn([&](TObject*, TCloseAction& action) {
    if (++attempts == 1)
      action = TCloseAction::caNone;
    else
      dialog->ModalResult = mrYes;
  });
  backend.OnModal = [&](TForm& f) { Input::CloseRequest(f); };
  // Without this second request the display would never end, as the first is refused with caNone.
  // The visibility check shows that the refusal left the window open.
  main->timer->OnTimer = TNotifyEvent::Fn([&](TObject*) {
    EXPECT_TRUE(dialog->Visible());
    Input::CloseRequest(*dialog);
  });
  main->timer->Enabled = true;
  EXPECT_EQ(dialog->ShowModal(), mrYes);
  EXPECT_EQ(attempts, 2);
  // A window that is already visible cannot be shown modally.
  EXPECT_THROW(
      {
        dialog->Show();
        dialog->ShowModal();
      },
      EInvalidOperation);
}

TEST_F(PlatformTest, ButtonWithModalResultEndsTheModalDisplay) {
  PlainForm* main;
  PlainForm* dialog;
  Application->CreateForm(main);
  Application->CreateForm(dialog);
  main->Show();
  dialog->button->ModalResult = mrOk;
  // The button has no OnClick handler; its own ModalResult is handed to the form by the click
  // alone.
  backend.OnModal = [&](TForm&) { Input::Click(*dialog->button); };
  EXPECT_EQ(dialog->ShowModal(), mrOk);
}

// --- exceptions ---

TEST_F(PlatformTest, ExceptionInAHandlerGoesToTheErrorBoxAndTheLoopGoesOn) {
  PlainForm* main;
  Application->CreateForm(main);
  Application->Title = "ROTOKAM";
  main->Show();
  int ticks = 0;
  main->timer->OnTimer = TNotifyEvent::Fn([&](TObject*) {
    ++ticks;
    throw Exception("tick failed");
  });
  main->timer->Enabled = true;
  // A standard exception, not the library's own class, must reach the error box in the same way.
  main->button->OnClick = TNotifyEvent::Fn([&](TObject*) { throw std::runtime_error("click failed"); });

  // Advance includes its end point, so ticks come at 1000 and 2000; the second shows that the
  // first exception did not stop the timer.
  backend.Advance(2000);
  Input::Click(*main->button);
  EXPECT_EQ(ticks, 2);
  // The box adds a full stop to each message.
  EXPECT_EQ(backend.ErrorBoxes, (std::vector<AnsiString>{"tick failed.", "tick failed.", "click failed."}));
}

// --- destruction, closing, keys ---

class LoggingForm : public TForm {
 public:
  LoggingForm(TComponent* owner) : TForm(owner) { label = new TLabel(this); }
  // Uses log unchecked, so a test must set it before the form is destroyed.
  ~LoggingForm() override { log->push_back("~" + Name); }
  std::vector<std::string>* log = nullptr;
  TLabel* label;
};

TEST_F(PlatformTest, WindowsAreDestroyedInReverseOrderWithTheirControlsStillThere) {
  std::vector<std::string> log;
  LoggingForm* forms[3];
  for (int i = 0; i < 3; ++i) {
    Application->CreateForm(forms[i]);
    forms[i]->Name = "f" + std::to_string(i);
    forms[i]->log = &log;
    forms[i]->label->Caption = "text of f" + std::to_string(i);
    LoggingForm* f = forms[i];
    // Captures f by value, as each handler needs its own form after the loop ends. Reading the
    // caption proves the label still exists when OnDestroy runs.
    f->OnDestroy = TNotifyEvent::Fn([&log, f](TObject*) { log.push_back("destroy " + f->label->Caption.Get()); });
  }
  EXPECT_EQ(Application->MainForm(), forms[0]);
  // Called here, while the local log still exists, because the handlers and destructors write to
  // it.
  Application->DestroyForms();
  EXPECT_EQ(log, (std::vector<std::string>{"destroy text of f2", "~f2", "destroy text of f1", "~f1",
                                           "destroy text of f0", "~f0"}));
}

TEST_F(PlatformTest, ClosingTheMainWindowEndsTheLoopAndOtherWindowsOnlyHide) {
  PlainForm* main;
  PlainForm* other;
  Application->CreateForm(main);
  Application->CreateForm(other);
  other->Show();
  Input::CloseRequest(*other);
  EXPECT_FALSE(other->Visible());
  EXPECT_FALSE(Application->Terminated());

  main->timer->OnTimer = TNotifyEvent::Fn([&](TObject*) { Input::CloseRequest(*main); });
  main->timer->Enabled = true;
  Application->Run();  // returns once the tick has closed the main window
  EXPECT_TRUE(Application->Terminated());
  // Run stopped at the first tick and let no further time pass.
  EXPECT_EQ(backend.NowMs(), 1000);
}

TEST_F(PlatformTest, KeyPreviewSeesKeysFirstAndButtonsAnswerSpaceAndPlainEnter) {
  PlainForm* main;
  Application->CreateForm(main);
  main->Show();
  std::vector<std::string> log;
  main->KeyPreview = true;
  main->OnKeyDown = TKeyEvent::Fn([&](TObject*, Word& key, TShiftState) {
    log.push_back("form " + std::to_string(key));
    // A key set to 0 goes no further: the log has "form 88" but no "button 88", and KeyDown
    // returns true as the key was used.
    if (key == 'X') key = 0;  // consumed
  });
  main->button->OnKeyDown = TKeyEvent::Fn([&](TObject*, Word& key, TShiftState) { log.push_back("button " + std::to_string(key)); });
  main->button->OnClick = TNotifyEvent::Fn([&](TObject*) { log.push_back("click"); });

  EXPECT_TRUE(Input::KeyDown(*main, main->button, 'X', {}));
  EXPECT_FALSE(Input::KeyDown(*main, main->button, 'Y', {}));
  EXPECT_TRUE(Input::KeyDown(*main, main->button, VK_SPACE, {}));
  EXPECT_TRUE(Input::KeyDown(*main, main->button, VK_RETURN, {}));
  // With Ctrl held, Enter still reaches both key handlers but makes no click, so it counts as
  // unused.
  EXPECT_FALSE(Input::KeyDown(*main, main->button, VK_RETURN, {.Shift = false, .Alt = false, .Ctrl = true}));
  EXPECT_EQ(log, (std::vector<std::string>{"form 88", "form 89", "button 89", "form 32", "button 32", "click",
                                           "form 13", "button 13", "click", "form 13", "button 13"}));
}

TEST_F(PlatformTest, RightAlignedLabelKeepsItsRightEdge) {
  PlainForm* main;
  Application->CreateForm(main);
  auto* label = new TLabel(main);
  // Left 378 plus width 36 puts the right edge at 414, which must hold while the captions change.
  label->SetBounds(378, 290, 36, 75);
  label->Alignment = TAlignment::taRightJustify;
  label->Font = TFont{"Arial", -64, true, false, clGreen};
  label->Caption = "0";
  int oneDigit = label->Width();
  EXPECT_EQ(label->Right(), 414);
  label->Caption = "150";
  EXPECT_EQ(label->Right(), 414);
  EXPECT_GT(label->Width(), oneDigit);
  // With the right edge fixed, the wider text can only grow to the left.
  EXPECT_LT(label->Left(), 378);

  // Default alignment, for contrast: here the left edge stays.
  auto* left = new TLabel(main);
  left->SetBounds(16, 12, 22, 13);
  left->Caption = "a longer caption";
  EXPECT_EQ(left->Left(), 16);
}

}  // namespace
