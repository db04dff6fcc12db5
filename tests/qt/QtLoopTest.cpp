// The real message loop: modal displays, errors in handlers, timer accuracy,
// descriptor watches, text metrics and the document opener.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QFontInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/ExtCtrls.h"
#include "platform/Input.h"
#include "platform/qt/QtConvert.h"
#include "tests/qt/QtFixture.h"

using qt_test::Gui;
using qt_test::QtTest;

namespace {

struct LoopTest : QtTest {
  LoopTest() {
    app->CreateForm(main);
    main->ClientWidth = 300;
    main->ClientHeight = 200;
    main->Show();
    app->CreateForm(dialog);
    dialog->BorderStyle = TBorderStyle::bsToolWindow;
    dialog->ClientWidth = 240;
    dialog->ClientHeight = 87;
    timer = new TTimer(dialog);
    timer->Enabled = false;
    timer->Interval = 50u;
  }
  TForm* main = nullptr;
  TForm* dialog = nullptr;
  TTimer* timer = nullptr;
};

TEST_F(LoopTest, ModalDisplayRunsTimersUntilModalResultIsSet) {
  int ticks = 0;
  bool modalSeen = false, mainBlocked = false;
  timer->OnTimer = TNotifyEvent::Fn([&](TObject*) {
    ++ticks;
    QWidget* window = Gui().WindowOf(*dialog);
    modalSeen = QApplication::activeModalWidget() == window &&
                window->windowModality() == ::Qt::ApplicationModal;
    mainBlocked = !main->Usable();
    if (ticks == 3) {
      timer->Enabled = false;
      dialog->ModalResult = mrOk;
    }
  });
  timer->Enabled = true;
  EXPECT_EQ(dialog->ShowModal(), mrOk);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(modalSeen);
  EXPECT_TRUE(mainBlocked);
  QWidget* window = Gui().WindowOf(*dialog);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->windowModality(), ::Qt::NonModal);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(LoopTest, CloseBoxOfAModalWindowGivesCancelAndBlockedWindowsStayOpen) {
  int mainCloses = 0;
  main->OnClose = TCloseEvent::Fn([&](TObject*, TCloseAction&) { ++mainCloses; });
  timer->OnTimer = TNotifyEvent::Fn([&](TObject*) {
    timer->Enabled = false;
    // The window system's close request, as from the close box or Alt+F4.
    Gui().WindowOf(*main)->windowHandle()->close();
    Gui().WindowOf(*dialog)->windowHandle()->close();
  });
  timer->Enabled = true;
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
  RunFor(50);
  EXPECT_EQ(mainCloses, 0);
  EXPECT_TRUE(main->Visible());
  EXPECT_TRUE(Gui().WindowOf(*main)->isVisible());
  EXPECT_FALSE(app->Terminated());

  // Once nothing is modal, the main window's close box reaches the program.
  Gui().WindowOf(*main)->windowHandle()->close();
  RunFor(5000, [&] { return app->Terminated(); });
  EXPECT_EQ(mainCloses, 1);
  EXPECT_TRUE(app->Terminated());
}

TEST_F(LoopTest, ExceptionInAHandlerReachesTheErrorBoxAndTheLoopGoesOn) {
  auto* button = new TButton(main);
  button->SetBounds(10, 10, 75, 25);
  button->OnClick = TNotifyEvent::Fn([](TObject*) { throw std::runtime_error("from a click"); });
  auto* ticker = new TTimer(main);
  ticker->Interval = 30u;
  ticker->OnTimer = TNotifyEvent::Fn([&](TObject*) {
    ticker->Enabled = false;
    throw std::runtime_error("from a tick");
  });
  RunFor(100);
  static_cast<QPushButton*>(Gui().WidgetOf(*button))->click();
  Gui().Post([] { throw std::logic_error("from a posted call"); });
  Gui().Post([] { throw 42; });
  bool after = false;
  Gui().Post([&] { after = true; });
  EXPECT_TRUE(RunFor(5000, [&] { return after; }));
  EXPECT_EQ(errors, (std::vector<AnsiString>{"from a tick.", "from a click.",
                                             "from a posted call.", "Unknown exception."}));
}

// The error box runs a loop of its own; the end of the session (a signal,
// the logout) ends it too, so the program goes on to its end unattended.
TEST_F(LoopTest, TheEndOfTheSessionClosesAnOpenErrorBox) {
  Gui().ErrorBoxHook = nullptr;  // the real box
  bool boxShown = false;
  bool leftOpen = false;
  QTimer end;
  end.setSingleShot(true);
  QObject::connect(&end, &QTimer::timeout, [&] {
    boxShown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
    Gui().EndSession();
  });
  end.start(100);
  // Should the box stay, the test closes it after a while, as an operator
  // would.
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      leftOpen = true;
      box->close();
    }
  });
  watchdog.start(3000);
  app->ShowException("a handler failed");
  EXPECT_TRUE(boxShown);
  EXPECT_FALSE(leftOpen) << "the error box stayed open at the end of the session";
  EXPECT_TRUE(app->Terminated());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A window that a modal window blocks can get the desktop's focus (a click
// on it); the modal window is brought back in front with the focus. Here the
// offscreen platform plays a desktop that raises and focuses a window on
// request; the hook sees each step and can refuse it, as a desktop that does
// not grant an activation.
struct BringBackTest : LoopTest {
  using BringBack = qt_backend::QtBackend::BringBack;
  BringBackTest() {
    Gui().BringBackHook = [this](BringBack step) {
      steps.push_back(step);
      return !(step == BringBack::Activate && refuseActivation);
    };
  }
  ~BringBackTest() override {
    Gui().BringBackHook = nullptr;
    Gui().RemapModalWhenNotActivated = false;
    Gui().ActivationGraceMs = 1000;
  }
  static QWindow* Focus() { return QGuiApplication::focusWindow(); }
  QWindow* MainWindow() const { return Gui().WindowOf(*main)->windowHandle(); }
  // Runs `during` while `dialog` is shown modally and has the focus, then
  // closes it.
  void WhileModal(const std::function<void()>& during) {
    QTimer::singleShot(0, [&] {
      if (RunFor(2000, [&] { return Focus() && Focus() != MainWindow(); })) during();
      dialog->ModalResult = mrOk;
    });
    dialog->ShowModal();
  }
  std::vector<BringBack> steps;
  bool refuseActivation = false;
};

TEST_F(BringBackTest, TheFocusOnTheBlockedWindowBringsTheModalWindowBack) {
  bool mainFocused = false, back = false;
  WhileModal([&] {
    MainWindow()->requestActivate();  // the operator clicks the main window
    mainFocused = RunFor(2000, [&] { return Focus() == MainWindow(); });
    back = RunFor(2000, [&] { return Focus() == Gui().WindowOf(*dialog)->windowHandle(); });
  });
  EXPECT_TRUE(mainFocused);
  EXPECT_TRUE(back) << "the modal window has the focus again";
  EXPECT_EQ(steps, std::vector<BringBack>{BringBack::Activate});
}

// The focus that moved on by the time the program looks (to the modal
// window itself, here) asks nothing of the desktop.
TEST_F(BringBackTest, AFocusThatHasMovedOnAsksForNothing) {
  WhileModal([&] {
    MainWindow()->requestActivate();
    Gui().WindowOf(*dialog)->windowHandle()->requestActivate();
    RunFor(300);
  });
  EXPECT_EQ(steps, std::vector<BringBack>{});
}

// Where a modal window may be mapped anew (Wayland), that happens only when
// the desktop has not activated it on request, once per click.
TEST_F(BringBackTest, MappedAnewOnlyWhenTheDesktopDoesNotActivateIt) {
  Gui().RemapModalWhenNotActivated = true;
  Gui().ActivationGraceMs = 100;
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "activation refused" : "activation granted");
    steps.clear();
    refuseActivation = refused;
    bool back = false;
    int hidden = 0;
    WhileModal([&] {
      QWidget* window = Gui().WindowOf(*dialog);
      const auto counting = QObject::connect(window->windowHandle(), &QWindow::visibleChanged,
                                             [&](bool visible) { hidden += visible ? 0 : 1; });
      MainWindow()->requestActivate();
      RunFor(2000, [&] { return Focus() == MainWindow(); });
      back = RunFor(2000, [&] { return Focus() == window->windowHandle(); });
      RunFor(300);  // well past the grace: nothing more happens
      back = back && Focus() == window->windowHandle() && window->isVisible();
      QObject::disconnect(counting);
    });
    EXPECT_TRUE(back);
    if (refused) {
      EXPECT_EQ(steps, (std::vector<BringBack>{BringBack::Activate, BringBack::Remap}));
      EXPECT_EQ(hidden, 1);
    } else {
      EXPECT_EQ(steps, std::vector<BringBack>{BringBack::Activate});
      EXPECT_EQ(hidden, 0) << "a modal window that came back by itself stays where it is";
    }
  }
}

// The error box runs until the operator closes it: mapped anew to bring it
// back in front, it stays open.
TEST_F(BringBackTest, TheErrorBoxStaysOpenWhenMappedAnew) {
  Gui().ErrorBoxHook = nullptr;  // the real box
  Gui().RemapModalWhenNotActivated = true;
  Gui().ActivationGraceMs = 100;
  refuseActivation = true;
  // The operator: once the box has the focus, a click on the main window;
  // a while after the box was mapped anew, a look at it and a click on OK.
  // Should the box end by itself, ShowException returns before that.
  enum { kShown, kClicked, kRemapped } phase = kShown;
  bool openAfter = false, closedByOperator = false;
  QPointer<QMessageBox> box;
  const std::int64_t start = Gui().NowMs();
  std::int64_t remappedAt = 0;
  QTimer operatorTimer;
  QObject::connect(&operatorTimer, &QTimer::timeout, [&] {
    auto* modal = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (phase == kShown && modal && Focus() == modal->windowHandle()) {
      box = modal;
      phase = kClicked;
      MainWindow()->requestActivate();
    } else if (phase == kClicked && steps.size() == 2) {
      phase = kRemapped;
      remappedAt = Gui().NowMs();
    } else if (phase == kRemapped && Gui().NowMs() - remappedAt > 300) {
      openAfter = box && box->isVisible() && Focus() == box->windowHandle();
      closedByOperator = box != nullptr;
      if (box) box->button(QMessageBox::Ok)->click();
      operatorTimer.stop();
    } else if (Gui().NowMs() - start > 10000) {
      if (modal) modal->reject();  // stuck: the test fails, but ends
      operatorTimer.stop();
    }
  });
  operatorTimer.start(20);
  app->ShowException("a handler failed");
  operatorTimer.stop();
  EXPECT_EQ(steps, (std::vector<BringBack>{BringBack::Activate, BringBack::Remap}));
  EXPECT_TRUE(closedByOperator) << "the box ended before the operator closed it";
  EXPECT_TRUE(openAfter) << "the box is open and in front after it was mapped anew";
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A precise timer: never early, and on time to within 10 ms. A coarse one
// may fire up to 5 % (50 ms) early or late. A busy machine can only make a
// tick late, so three ticks are timed up to ten times over, and one round
// on time is enough; no tick of any round may come early.
TEST_F(LoopTest, ATimerOfOneSecondTicksOnTime) {
  std::ostringstream offsets;
  bool onTime = false;
  for (int round = 0; round < 10 && !onTime; ++round) {
    TTimer t(nullptr);
    t.Enabled = false;
    std::vector<std::int64_t> at;
    t.OnTimer = TNotifyEvent::Fn([&](TObject*) { at.push_back(Gui().NowMs()); });
    const std::int64_t start = Gui().NowMs();
    t.Enabled = true;
    RunFor(3500, [&] { return at.size() >= 3; });
    t.Enabled = false;
    ASSERT_EQ(at.size(), 3u);
    onTime = true;
    for (size_t i = 0; i < at.size(); ++i) {
      const std::int64_t late = at[i] - start - 1000 * static_cast<std::int64_t>(i + 1);
      offsets << late << " ";
      EXPECT_GE(late, -1) << "round " << round << " tick " << i + 1 << " came early";
      onTime = onTime && late <= 10;
    }
    offsets << "| ";
  }
  EXPECT_TRUE(onTime) << "no round had its ticks within 10 ms: " << offsets.str();
  RecordProperty("tick_offsets_ms", offsets.str());
  std::printf("tick offsets (ms): %s\n", offsets.str().c_str());
}

// Starting a running timer again restarts its full period: its tick comes
// no sooner than a period after the restart (the first start's tick would
// come 200 ms sooner), and no later than a busy machine can make it. A
// round in which the machine was too busy to restart the timer before its
// first period ran out proves nothing, and is tried again.
TEST_F(LoopTest, TimerStartRestartsAFullPeriodAndStopStops) {
  std::vector<std::int64_t> at;
  auto peer = Gui().CreateTimer([&] { at.push_back(Gui().NowMs()); });
  std::int64_t restart = 0;
  for (int round = 0; round < 5; ++round) {
    at.clear();
    peer->Start(300);
    RunFor(100);
    restart = Gui().NowMs();
    peer->Start(300);
    if (at.empty()) break;
  }
  ASSERT_TRUE(at.empty()) << "never restarted within the first period";
  RunFor(2000, [&] { return !at.empty(); });
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GE(at[0] - restart, 300 - 1);
  EXPECT_LT(at[0] - restart, 300 + 250);
  peer->Stop();
  RunFor(400);
  EXPECT_EQ(at.size(), 1u);
}

TEST_F(LoopTest, WatchFiresWhileAPipeHasDataOrHangsUp) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  int calls = 0;
  std::string got;
  bool hungUp = false;
  std::unique_ptr<IFdWatch> watch;
  watch = Gui().WatchFd(fds[0], [&] {
    ++calls;
    char buf[16];
    const ssize_t n = read(fds[0], buf, 1);  // one byte per call: level-triggered
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) {
      hungUp = true;
      watch->SetEnabled(false);  // as the serial component does on hang-up
    }
  });
  RunFor(50);
  EXPECT_EQ(calls, 0);

  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  EXPECT_TRUE(RunFor(5000, [&] { return got.size() == 3; }));
  EXPECT_EQ(got, "abc");

  watch->SetEnabled(false);
  ASSERT_EQ(write(fds[1], "d", 1), 1);
  const int before = calls;
  RunFor(100);
  EXPECT_EQ(calls, before);
  watch->SetEnabled(true);
  EXPECT_TRUE(RunFor(5000, [&] { return got == "abcd"; }));

  close(fds[1]);
  EXPECT_TRUE(RunFor(5000, [&] { return hungUp; }));
  const int atHangUp = calls;
  RunFor(100);
  EXPECT_EQ(calls, atHangUp) << "a disabled watch stays quiet on a hung-up descriptor";
  watch.reset();
  close(fds[0]);
}

TEST(TextMetricsTest, LayoutFontsAreReplacedByMetricCompatibleOnes) {
  const AnsiString remaining = "Pozosta\xB3o krok\xF3w:";
  for (const char* family : {"MS Sans Serif", "Arial"}) {
    const TFont font{family, -32, true, false, clGreen};
    EXPECT_EQ(QFontInfo(qt_backend::ToQFont(font)).family(), "Liberation Sans") << family;
    const TSize size = Gui().MeasureText(font, remaining);
    std::printf("\"Pozosta\xC5\x82o krok\xC3\xB3w:\" bold 32 px in %s: %d x %d\n", family, size.cx,
                size.cy);
    EXPECT_NEAR(size.cx, 283, 3) << family;
    EXPECT_NEAR(size.cy, 37, 2) << family;
  }
}

// Lines are measured a line spacing apart, as they are drawn: each line
// adds at least a line's height.
TEST(TextMetricsTest, EachKindOfLineBreakStartsOneLine) {
  const TFont font{"MS Sans Serif", -11, true, false, clBlack};
  const TSize one = Gui().MeasureText(font, "Przerwa w transmisji");
  const TSize second = Gui().MeasureText(font, "Przerwa\xE6 czekanie?");
  const TSize two = Gui().MeasureText(font, "Przerwa w transmisji\nPrzerwa\xE6 czekanie?");
  ASSERT_GT(one.cy, 0);
  EXPECT_GE(two.cy, 2 * one.cy);
  EXPECT_EQ(two.cx, std::max(one.cx, second.cx));
  for (const char* br : {"\n\r", "\r\n", "\r"}) {
    const TSize other =
        Gui().MeasureText(font, AnsiString("Przerwa w transmisji") + br + "Przerwa\xE6 czekanie?");
    EXPECT_EQ(other.cy, two.cy) << int(br[0]);
    EXPECT_EQ(other.cx, two.cx) << int(br[0]);
  }
  const TSize three = Gui().MeasureText(font, "a\n\r\n\rb");
  EXPECT_EQ(three.cy, Gui().MeasureText(font, "a\n\nb").cy);
  EXPECT_GE(three.cy, two.cy + one.cy);
  EXPECT_EQ(Gui().MeasureText(font, "").cx, 0);
  EXPECT_EQ(Gui().MeasureText(font, "").cy, one.cy);
}

TEST(DocumentTest, OpenerGetsThePathsExactBytesAsOneArgument) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("rk-qt-open-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "args.txt";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$1\"; } > '" << log.string()
           << ".tmp' && mv '" << log.string() << ".tmp' '" << log.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);

  const std::string documents[] = {
      "/tmp/a dir; echo oops/pomoc $(x).pdf",
      // A folder named in code page 1250 ("zdjęcia"): not valid UTF-8.
      "/home/fotograf/zdj\xEA" "cia/pomoc.rtf",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    fs::remove(log);
    Gui().OpenDocument(document);
    for (int i = 0; i < 1000 && !fs::exists(log); ++i) usleep(10000);
    std::ifstream in(log, std::ios::binary);
    std::string count, arg;
    std::getline(in, count);
    std::getline(in, arg);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(arg, document);
  }
  setenv("PATH", oldPath.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
