/*
 * Runs the program's event loop under a test's control, with a virtual clock that moves only in
 * Advance. Posted calls and ready descriptors are worked off by RunPending; timers fire in
 * Advance, in order of due time, with pending work done before each tick. RunUntil jumps from
 * timer to timer until its condition holds, whereas PumpReal waits in real time and leaves the
 * clock alone. Timer and watch objects are thin handles on records the backend owns, so they must
 * be destroyed before it.
 */
#include "platform/testing/TestBackend.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace testing_backend {

namespace {

constexpr int kSpinLimit = 100000;

class TestTimer : public ITimerPeer {
 public:
  TestTimer(TestBackend& backend, std::function<void()> tick) : backend_(backend), rec_(backend.NewTimer()) {
    rec_->tick = std::move(tick);
  }
  ~TestTimer() override { backend_.DeleteTimer(rec_); }
  void Start(unsigned intervalMs) override {
    rec_->interval = intervalMs;
    backend_.Arm(rec_);
  }
  void Stop() override { rec_->running = false; }

 private:
  TestBackend& backend_;
  TestBackend::TimerRec* rec_;
};

class TestWatch : public IFdWatch {
 public:
  TestWatch(TestBackend& backend, int fd, std::function<void()> ready) : backend_(backend), rec_(backend.NewWatch()) {
    rec_->fd = fd;
    rec_->ready = std::move(ready);
  }
  ~TestWatch() override { backend_.DeleteWatch(rec_); }
  void SetEnabled(bool enabled) override { rec_->enabled = enabled; }

 private:
  TestBackend& backend_;
  TestBackend::WatchRec* rec_;
};

class NullFormPeer : public IFormPeer {
 public:
  void FormChanged(TPropId) override {}
  void ControlChanged(TControl&, TPropId) override {}
  void MenuChanged(TMenuItem&, TPropId) override {}
  void Show(bool) override {}
  void Hide() override {}
  void BringToFront() override {}
};

}  // namespace

TestBackend::TestBackend() = default;
TestBackend::~TestBackend() = default;

// Records are held by pointer, so the address returned here stays valid while the list grows or
// loses other entries.
TestBackend::TimerRec* TestBackend::NewTimer() {
  timers_.push_back(std::make_unique<TimerRec>());
  return timers_.back().get();
}

void TestBackend::DeleteTimer(TimerRec* t) {
  std::erase_if(timers_, [t](const auto& p) { return p.get() == t; });
}

// Starting a running timer again restarts its full interval from the current virtual time. The
// sequence number orders timers due at the same moment: the one armed first fires first.
void TestBackend::Arm(TimerRec* t) {
  t->running = true;
  t->due = now_ + t->interval;
  t->seq = ++seq_;
}

TestBackend::WatchRec* TestBackend::NewWatch() {
  watches_.push_back(std::make_unique<WatchRec>());
  return watches_.back().get();
}

void TestBackend::DeleteWatch(WatchRec* w) {
  std::erase_if(watches_, [w](const auto& p) { return p.get() == w; });
}

std::unique_ptr<ITimerPeer> TestBackend::CreateTimer(std::function<void()> tick) {
  return std::make_unique<TestTimer>(*this, std::move(tick));
}

std::unique_ptr<IFdWatch> TestBackend::WatchFd(int fd, std::function<void()> ready) {
  return std::make_unique<TestWatch>(*this, fd, std::move(ready));
}

std::unique_ptr<IFormPeer> TestBackend::CreateFormPeer(TForm&) { return std::make_unique<NullFormPeer>(); }

void TestBackend::Post(std::function<void()> fn) { posted_.push_back(std::move(fn)); }

bool TestBackend::RunOnePosted() {
  if (posted_.empty()) return false;
  auto fn = std::move(posted_.front());
  // Taken off the queue before it runs, because the call may post more or pump the loop itself.
  posted_.erase(posted_.begin());
  fn();
  return true;
}

// Waits up to timeoutMs for a descriptor and calls back those that report something, hang-ups and
// errors included. A timeout and a failed poll both give false.
bool TestBackend::PollWatches(int timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<WatchRec*> recs;
  for (auto& w : watches_) {
    if (!w->enabled || w->fd < 0) continue;
    fds.push_back({w->fd, POLLIN, 0});
    recs.push_back(w.get());
  }
  int n = poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return false;
  bool fired = false;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    // A callback may have deleted or disabled a later watch.
    bool alive = std::any_of(watches_.begin(), watches_.end(), [&](const auto& p) { return p.get() == recs[i]; });
    if (!alive || !recs[i]->enabled) continue;
    fired = true;
    // The copy keeps the function alive if the callback deletes its own watch.
    auto ready = recs[i]->ready;
    ready();
  }
  return fired;
}

void TestBackend::RunPending() {
  for (int spins = 0;; ++spins) {
    // Work that keeps creating new work would never let the loop settle; the limit turns that into
    // an exception.
    if (spins > kSpinLimit) throw Stuck("the event pump keeps finding work: something spins");
    if (RunOnePosted()) continue;
    if (PollWatches(0)) continue;
    return;
  }
}

TestBackend::TimerRec* TestBackend::NextDue() {
  TimerRec* next = nullptr;
  for (auto& t : timers_) {
    if (!t->running) continue;
    if (!next || t->due < next->due || (t->due == next->due && t->seq < next->seq)) next = t.get();
  }
  return next;
}

// Each timer fires as often as its interval fits: from time 0, a 100 ms timer under Advance(250)
// ticks at 100 and 200, the clock ends at 250 and the next tick is due at 300.
void TestBackend::Advance(std::int64_t ms) {
  std::int64_t target = now_ + ms;
  for (;;) {
    RunPending();
    TimerRec* t = NextDue();
    if (!t || t->due > target) break;
    now_ = t->due;
    // The next due time is set before the tick, so a tick that stops or restarts its timer has the
    // last word. The new sequence number puts it behind others due at the same moment.
    t->due += t->interval;
    t->seq = ++seq_;
    auto tick = t->tick;
    tick();
  }
  now_ = target;
  RunPending();
}

bool TestBackend::PumpReal(int realMs, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  for (;;) {
    RunPending();
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The condition is asked once more at the deadline, after a last round of pending work.
    if (left.count() <= 0) return done();
    // A single wait lasts at most 50 ms, so the condition is asked again even when no descriptor
    // stirs.
    PollWatches(static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
  }
}

void TestBackend::RunUntil(const std::function<bool()>& done) {
  auto realDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::int64_t virtualDeadline = now_ + 3600 * 1000;
  for (;;) {
    RunPending();
    if (done()) return;
    // While a timer runs, time is skipped rather than waited for. The ten real seconds count only
    // once no timer is left and a watch is still enabled.
    if (TimerRec* t = NextDue()) {
      if (t->due > virtualDeadline) throw Stuck("the loop ran an hour of virtual time without ending");
      Advance(t->due - now_);
      continue;
    }
    bool watching = std::any_of(watches_.begin(), watches_.end(), [](const auto& w) { return w->enabled; });
    if (!watching) throw Stuck("the loop waits, but no timer runs and nothing else can happen");
    if (std::chrono::steady_clock::now() > realDeadline) throw Stuck("the loop waited 10 s for a descriptor");
    PollWatches(100);
  }
}

TSize TestBackend::MeasureText(const TFont& font, const AnsiString& text) {
  // A plain, predictable metric: each character half the font height wide
  // (a little more in bold), each line 1.2 times the height.
  int h = std::abs(font.Height);
  int lines = 1;
  int longest = 0;
  int current = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      ++lines;
      longest = std::max(longest, current);
      current = 0;
      // A mixed pair such as CR LF is one break, two equal characters are two. At height 10,
      // "ab\r\nc" has 2 lines and a longest run of 2, giving 10 by 24; an empty text is 0 wide and
      // one line high.
      if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r') && text[i + 1] != c) ++i;
    } else {
      ++current;
    }
  }
  longest = std::max(longest, current);
  double perChar = h * (font.Bold ? 0.6 : 0.5);
  return {static_cast<int>(std::lround(longest * perChar)), static_cast<int>(std::lround(lines * h * 1.2))};
}

void TestBackend::ShowErrorBox(const AnsiString&, const AnsiString& message) { ErrorBoxes.push_back(message); }

void TestBackend::OpenDocument(const std::string& path) { OpenedDocuments.push_back(path); }

void TestBackend::ModalStarted(TForm& form) {
  ModalShown.push_back(&form);
  // The form is recorded first, so the script can already find it in ModalShown.
  if (OnModal) OnModal(form);
}

TestApp::TestApp() {
  // The backend is in place before the application is created and is withdrawn only after its
  // deletion, so both can use it.
  SetBackend(&backend);
  new TApplication();
}

TestApp::~TestApp() {
  delete Application;
  SetBackend(nullptr);
}

}  // namespace testing_backend
