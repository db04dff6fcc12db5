// What our window library needs of its backend: the message loop, timers,
// watching a descriptor, the screen (windows, text metrics, the error box)
// and the desktop (opening a document). Two backends implement it: the Qt
// backend of the real program and the deterministic test backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Controls.h"

class TForm;

class ITimerPeer {
 public:
  virtual ~ITimerPeer() = default;
  // Starts (or restarts) a periodic tick every `intervalMs`.
  virtual void Start(unsigned intervalMs) = 0;
  virtual void Stop() = 0;
};

// Watches a descriptor for input, hang-up or error on the user-interface
// thread. The callback runs while the watch is enabled and the descriptor is
// readable (level-triggered). The object may be disabled from inside its own
// callback but must not be destroyed there.
class IFdWatch {
 public:
  virtual ~IFdWatch() = default;
  virtual void SetEnabled(bool enabled) = 0;
};

// Mirrors a window and its controls onto the screen.
class IFormPeer {
 public:
  virtual ~IFormPeer() = default;
  virtual void FormChanged(TPropId id) = 0;
  virtual void ControlChanged(TControl& control, TPropId id) = 0;
  virtual void MenuChanged(TMenuItem& item, TPropId id) = 0;
  virtual void Show(bool modal) = 0;
  virtual void Hide() = 0;
  virtual void BringToFront() = 0;
  // Paints at once what of the window waits to be painted, and hands the
  // display what was asked of it (a window hidden) without handling any
  // event.
  virtual void PaintNow() {}
};

class IBackend {
 public:
  virtual ~IBackend() = default;

  // Handles events one at a time until `done` returns true (checked before
  // waiting and after each event). Nested calls make nested loops.
  virtual void RunUntil(const std::function<bool()>& done) = 0;
  // Runs `fn` later, from the message loop.
  virtual void Post(std::function<void()> fn) = 0;
  // Milliseconds on a monotonic clock (virtual in the test backend).
  virtual std::int64_t NowMs() = 0;

  virtual std::unique_ptr<ITimerPeer> CreateTimer(std::function<void()> tick) = 0;
  virtual std::unique_ptr<IFdWatch> WatchFd(int fd, std::function<void()> ready) = 0;

  virtual std::unique_ptr<IFormPeer> CreateFormPeer(TForm& form) = 0;
  // Size of a text in a font; a text may hold line breaks ("\n\r", "\r\n",
  // "\n" or "\r" each end a line).
  virtual TSize MeasureText(const TFont& font, const AnsiString& text) = 0;
  // Shows the standard error box and returns when the operator closed it.
  virtual void ShowErrorBox(const AnsiString& title, const AnsiString& message) = 0;
  // Opens a document with the desktop's default program; the path is passed
  // as one argument. Not waited for; the result is not reported.
  virtual void OpenDocument(const std::string& path) = 0;
  // Called when a window's modal display begins, before its loop runs.
  virtual void ModalStarted(TForm&) {}
};

IBackend& Backend();
void SetBackend(IBackend* backend);
