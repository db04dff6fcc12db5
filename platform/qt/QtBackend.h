// The Qt 6 Widgets backend of our window library: the message loop, precise
// timers, descriptor watches, real top-level windows whose child widgets
// mirror the controls, text metrics with substituted fonts, the error box
// and the desktop's document opener.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLoggingCategory>

#include "platform/Backend.h"
#include "platform/Forms.h"

class QApplication;
class QKeyEvent;
class QWindow;
class QMenuBar;
class QMessageBox;
class QObject;
class QSocketNotifier;
class QWidget;

namespace qt_backend {

class QtFormPeer;
class QtApplication;

// The operator's input on its way from the window system to the program
// (a close request, a click, a key), each step with the time on the
// monotonic clock: a trace on standard error, off unless Qt's logging rules
// turn it on (QT_LOGGING_RULES=rotokam.input.debug=true). It tells where an
// input that was given stopped.
Q_DECLARE_LOGGING_CATEGORY(lcInput)
// The monotonic clock, in milliseconds.
qint64 MonotonicMs();

class QtBackend : public IBackend {
 public:
  // Creates the application object. Qt sees the program's name and no
  // other argument: its own command-line options (-reverse, -style,
  // -platform, ...) do not change the program. The layout is in logical
  // pixels, which the desktop's scale maps to the screen (Qt's high-DPI
  // scaling: QT_SCALE_FACTOR, Xft.dpi, the Wayland output's scale).
  // Windows, timers and watches must be destroyed before the backend.
  explicit QtBackend(const char* programName);
  ~QtBackend() override;
  QtBackend(const QtBackend&) = delete;
  QtBackend& operator=(const QtBackend&) = delete;

  // When set, ShowErrorBox calls this in place of showing the box (tests).
  std::function<void(const AnsiString& title, const AnsiString& message)> ErrorBoxHook;

  // What the backend does to bring a modal window back in front of the
  // window it blocks: ask the desktop to activate it, and where a desktop
  // does not, map it anew.
  enum class BringBack { Activate, Remap };
  // Told each step before it is taken (tests); false leaves it untaken, as
  // a desktop that does not grant an activation.
  std::function<bool(BringBack)> BringBackHook;
  // Whether a modal window that the desktop has not activated on request
  // is mapped anew. A Wayland client cannot raise its own window, and the
  // compositor decides whether it grants an activation: this is the last
  // resort there. On X11 the window manager raises and focuses a window on
  // request, and a window is never mapped anew.
  bool RemapModalWhenNotActivated = false;
  // How long the desktop is given to activate the modal window before it
  // is mapped anew: a compositor that grants it does so within tens of
  // milliseconds, but a busy machine (or the sanitizer build) may take a
  // few hundred, and a window mapped anew leaves its place.
  int ActivationGraceMs = 1000;

  // The real widgets behind a window and its controls (created on demand),
  // for tests that look at the screen.
  QWidget* WindowOf(const TForm& form);
  QWidget* ClientOf(const TForm& form);
  QMenuBar* MenuBarOf(const TForm& form);
  QWidget* WidgetOf(const TControl& control);

  // --- IBackend ---
  void RunUntil(const std::function<bool()>& done) override;
  void Post(std::function<void()> fn) override;
  std::int64_t NowMs() override;
  std::unique_ptr<ITimerPeer> CreateTimer(std::function<void()> tick) override;
  std::unique_ptr<IFdWatch> WatchFd(int fd, std::function<void()> ready) override;
  std::unique_ptr<IFormPeer> CreateFormPeer(TForm& form) override;
  TSize MeasureText(const TFont& font, const AnsiString& text) override;
  void ShowErrorBox(const AnsiString& title, const AnsiString& message) override;
  void OpenDocument(const std::string& path) override;

  // --- for the peers ---
  // Runs a callback from Qt's loop; nothing escapes it.
  static void Guarded(const std::function<void()>& fn) noexcept;
  // A key press about to be delivered to `receiver`; true when it is
  // swallowed.
  bool FilterKeyPress(QObject* receiver, QKeyEvent* event);
  void AddPeer(QtFormPeer* peer);
  void RemovePeer(QtFormPeer* peer);
  // The main window's widget, or null before it exists.
  QWidget* MainWindow();

  // Ends the program as closing its main window does, from any state (the
  // end of the desktop session, SIGTERM, SIGHUP, SIGINT).
  void EndSession();

  // Ends the process with `status` once the program's own teardown is done
  // (the windows destroyed, the settings written, the port closed and the
  // link service gone), with the backend and the toolkit last. On Wayland
  // the toolkit is not torn down: Qt's client can hang for ever in taking
  // down its connection to the compositor. As its reader thread stops, a
  // read of the socket that the main thread had begun for it may be left
  // unfinished, and the other reader thread then waits for that read
  // without end. The compositor lets go of a client's windows when its
  // connection closes with the process.
  [[noreturn]] static void EndProcess(QtBackend* backend, int status);

 private:
  void WatchEndRequests();
  QtFormPeer* PeerOf(const TForm& form);
  QtFormPeer* PeerOfWindow(const QWidget* window) const;
  void KeepModalInFront(QWindow* focused);
  void BringBackIfStillBlocked(QWidget* modal, QWindow* blocked, bool remap);

  std::string programName_;
  int qtArgc_ = 1;
  char* qtArgv_[2];
  std::unique_ptr<QtApplication> app_;
  std::unique_ptr<QObject> postTarget_;
  std::vector<QtFormPeer*> peers_;
  int endPipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> endNotifier_;
  struct sigaction savedActions_[3] {};
  sigset_t caughtSignals_{};  // the end signals the program handles itself
  QMessageBox* errorBox_ = nullptr;
};

}  // namespace qt_backend
