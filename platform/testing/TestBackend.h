// The deterministic test backend: no display, a virtual clock that tests
// advance (due timers fire in order of their due time), an event pump for
// posted calls and watched descriptors, and a hook that plays the operator
// while a window is shown modally.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Backend.h"
#include "platform/Forms.h"

namespace testing_backend {

class TestBackend : public IBackend {
 public:
  TestBackend();
  ~TestBackend() override;

  // --- what tests drive ---
  // Runs posted calls and ready descriptors until none is left (no time
  // passes).
  void RunPending();
  // Moves the virtual clock forward by `ms`, firing every timer that falls
  // due on the way, in order, with RunPending between ticks.
  void Advance(std::int64_t ms);
  // Waits in real time (at most `realMs`) for watched descriptors, running
  // what becomes ready, until `done` returns true. Returns done().
  bool PumpReal(int realMs, const std::function<bool()>& done = [] { return false; });

  // Called when a window's modal display begins; it plays the operator
  // (clicks, keys, Advance). If the window is still modal afterwards, the
  // modal loop goes on advancing the virtual clock to the next timer.
  std::function<void(TForm&)> OnModal;

  // What the program showed or asked of the desktop.
  std::vector<AnsiString> ErrorBoxes;
  std::vector<std::string> OpenedDocuments;
  // Windows that began a modal display, in order.
  std::vector<TForm*> ModalShown;

  // Calls of RunUntil that found nothing to run and no timer left throw
  // this, instead of hanging the test.
  struct Stuck : std::logic_error {
    using std::logic_error::logic_error;
  };

  // --- IBackend ---
  void RunUntil(const std::function<bool()>& done) override;
  void Post(std::function<void()> fn) override;
  std::int64_t NowMs() override { return now_; }
  std::unique_ptr<ITimerPeer> CreateTimer(std::function<void()> tick) override;
  std::unique_ptr<IFdWatch> WatchFd(int fd, std::function<void()> ready) override;
  std::unique_ptr<IFormPeer> CreateFormPeer(TForm& form) override;
  TSize MeasureText(const TFont& font, const AnsiString& text) override;
  void ShowErrorBox(const AnsiString& title, const AnsiString& message) override;
  void OpenDocument(const std::string& path) override;
  void ModalStarted(TForm& form) override;

  // Timers and watches register themselves here.
  struct TimerRec {
    std::function<void()> tick;
    bool running = false;
    unsigned interval = 0;
    std::int64_t due = 0;
    std::uint64_t seq = 0;  // orders timers due at the same moment
  };
  struct WatchRec {
    int fd = -1;
    std::function<void()> ready;
    bool enabled = true;
  };
  TimerRec* NewTimer();
  void DeleteTimer(TimerRec* t);
  void Arm(TimerRec* t);
  WatchRec* NewWatch();
  void DeleteWatch(WatchRec* w);

 private:
  bool RunOnePosted();
  bool PollWatches(int timeoutMs);
  TimerRec* NextDue();
  std::int64_t now_ = 0;
  std::uint64_t seq_ = 0;
  std::vector<std::function<void()>> posted_;
  std::vector<std::unique_ptr<TimerRec>> timers_;
  std::vector<std::unique_ptr<WatchRec>> watches_;
};

// Installs a test backend and an application object for one test, and
// tears both down (windows destroyed in reverse order) at the end.
class TestApp {
 public:
  TestApp();
  ~TestApp();
  TestBackend backend;
};

}  // namespace testing_backend
