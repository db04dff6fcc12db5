#include "platform/qt/QtBackend.h"

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProxyStyle>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QSessionManager>
#include <QTimer>
#include <QWindow>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include "platform/qt/QtConvert.h"
#include "platform/qt/QtFormPeer.h"

#if defined(__SANITIZE_ADDRESS__)
#define ROTOKAM_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROTOKAM_LEAK_CHECKED 1
#endif
#endif
#ifdef ROTOKAM_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace qt_backend {

Q_LOGGING_CATEGORY(lcInput, "rotokam.input", QtWarningMsg)

qint64 MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// What the input trace calls an event and its receiver: a button by its
// caption, a window by its title.
const char* TracedInput(QEvent::Type type) {
  switch (type) {
    case QEvent::Close: return "close";
    case QEvent::MouseButtonPress: return "press";
    case QEvent::MouseButtonRelease: return "release";
    case QEvent::KeyPress: return "key";
    default: return nullptr;
  }
}

QByteArray ReceiverName(const QObject* receiver) {
  if (const auto* button = qobject_cast<const QAbstractButton*>(receiver)) return "button " + button->text().toUtf8();
  if (const auto* window = qobject_cast<const QWindow*>(receiver)) return "window " + window->title().toUtf8();
  if (const auto* widget = qobject_cast<const QWidget*>(receiver); widget && widget->isWindow())
    return "widget " + widget->windowTitle().toUtf8();
  return receiver->metaObject()->className();
}

// The first step of the trace on X11: a client message (the window
// manager's close request among them) as it reaches Qt from the X server,
// with the modal window Qt blocks other windows for, if any.
class X11InputTrace : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    qCDebug(lcInput, "%lld X client message to window 0x%x, type %u, data %u; modal window %p",
            static_cast<long long>(MonotonicMs()), client->window, client->type, client->data.data32[0],
            static_cast<void*>(QGuiApplication::modalWindow()));
    return false;
  }
};

}  // namespace

// The application object. Every event passes through notify: key presses
// for our windows go to the program first, and nothing thrown gets into
// Qt's loop.
class QtApplication : public QApplication {
 public:
  QtApplication(int& argc, char** argv, QtBackend& backend)
      : QApplication(argc, argv), backend_(backend) {}

  bool notify(QObject* receiver, QEvent* event) override {
    // The session manager's last word at a logout ("die") reaches the
    // application as a quit event; Qt would close every window one by one
    // (an alert closed that way answers it). The program ends as a whole.
    if (receiver == this && event->type() == QEvent::Quit) {
      QtBackend::Guarded([&] { backend_.EndSession(); });
      return true;
    }
    if (event->type() == QEvent::KeyPress) {
      bool swallowed = false;
      QtBackend::Guarded(
          [&] { swallowed = backend_.FilterKeyPress(receiver, static_cast<QKeyEvent*>(event)); });
      if (swallowed) {
        event->accept();
        return true;
      }
    }
    const char* traced = lcInput().isDebugEnabled() ? TracedInput(event->type()) : nullptr;
    if (traced) {
      qCDebug(lcInput, "%lld %s to %s", static_cast<long long>(MonotonicMs()), traced,
              ReceiverName(receiver).constData());
    }
    try {
      const bool handled = QApplication::notify(receiver, event);
      if (traced) {
        qCDebug(lcInput, "%lld %s to %s done, accepted %d", static_cast<long long>(MonotonicMs()), traced,
                ReceiverName(receiver).constData(), event->isAccepted());
      }
      return handled;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rotokam: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "rotokam: unknown exception in the event loop\n");
    }
    return false;
  }

 private:
  QtBackend& backend_;
};

namespace {

// Fusion, with drop-down lists that open below the box and show a fixed
// number of entries, as the layouts expect.
class Style : public QProxyStyle {
 public:
  Style() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    if (hint == QStyle::SH_ComboBox_Popup) return 0;
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }
};

// A callback shared with a Qt connection: the peer may be destroyed while
// the callback runs (it then hands its Qt object to deleteLater).
struct Callback {
  std::function<void()> fn;
  int running = 0;
  void Run() {
    auto f = fn;  // the callback may clear `fn`
    ++running;
    QtBackend::Guarded(f);
    --running;
  }
};

// A periodic timer on the kernel's monotonic clock (timerfd), watched by the
// loop. Its periods are kept to the microsecond with no drift, where Qt's
// own timers round to whole milliseconds; several periods missed while the
// loop was busy make one tick, as with any user-interface timer.
class TimerPeer : public ITimerPeer {
 public:
  explicit TimerPeer(std::function<void()> tick) : cb_(std::make_shared<Callback>()) {
    cb_->fn = std::move(tick);
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot create a timer");
    notifier_ = new QSocketNotifier(static_cast<qintptr>(fd_), QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [cb = cb_, fd = fd_] {
      std::uint64_t expirations = 0;
      if (read(fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
      if (cb->fn) cb->Run();
    });
  }
  ~TimerPeer() override {
    Stop();
    notifier_->setEnabled(false);
    cb_->fn = nullptr;
    if (cb_->running) {
      notifier_->deleteLater();
    } else {
      delete notifier_;
    }
    close(fd_);
  }
  // Setting the timer also forgets any period that ran out unseen.
  void Start(unsigned intervalMs) override {
    itimerspec spec{};
    spec.it_interval.tv_sec = intervalMs / 1000;
    spec.it_interval.tv_nsec = static_cast<long>(intervalMs % 1000) * 1000000L;
    spec.it_value = spec.it_interval;
    timerfd_settime(fd_, 0, &spec, nullptr);
  }
  void Stop() override {
    itimerspec off{};
    timerfd_settime(fd_, 0, &off, nullptr);
  }

 private:
  std::shared_ptr<Callback> cb_;
  int fd_ = -1;
  QSocketNotifier* notifier_;
};

class FdWatch : public IFdWatch {
 public:
  FdWatch(int fd, std::function<void()> ready) : cb_(std::make_shared<Callback>()) {
    cb_->fn = std::move(ready);
    notifier_ = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [cb = cb_] {
      if (cb->fn) cb->Run();
    });
    notifier_->setEnabled(true);
  }
  ~FdWatch() override {
    notifier_->setEnabled(false);
    cb_->fn = nullptr;
    if (cb_->running) {
      notifier_->deleteLater();
    } else {
      delete notifier_;
    }
  }
  void SetEnabled(bool enabled) override { notifier_->setEnabled(enabled); }

 private:
  std::shared_ptr<Callback> cb_;
  QSocketNotifier* notifier_;
};

// The signals by which a session, a terminal or the system asks a program
// to end: the logout (SIGTERM, with SIGHUP after it), a closed terminal
// (SIGHUP) and Ctrl+C (SIGINT).
constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The write end of the pipe through which the signal handler hands a signal
// to the loop; -1 while no backend listens.
volatile sig_atomic_t g_endPipe = -1;
static_assert(std::size(kEndSignals) == 3, "QtBackend keeps the earlier action of each");

void OnEndSignal(int number) {
  const int saved = errno;
  const int fd = g_endPipe;
  if (fd >= 0) {
    const char byte = static_cast<char>(number);
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

QtBackend::QtBackend(const char* programName)
    : programName_(programName),
      qtArgv_{programName_.data(), nullptr},
      app_(std::make_unique<QtApplication>(qtArgc_, qtArgv_, *this)),
      postTarget_(std::make_unique<QObject>()) {
  QApplication::setStyle(new Style);
  if (lcInput().isDebugEnabled() && QGuiApplication::platformName() == QLatin1String("xcb")) {
    static X11InputTrace trace;
    app_->installNativeEventFilter(&trace);
  }
  QApplication::setQuitOnLastWindowClosed(false);
  // Ties the windows to the program's desktop entry (the window class
  // already does on X11; a Wayland session goes by this name).
  QGuiApplication::setDesktopFileName("com.example.Rotokam");
  WatchEndRequests();
  RemapModalWhenNotActivated = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
  QObject::connect(app_.get(), &QGuiApplication::focusWindowChanged, postTarget_.get(),
                   [this](QWindow* now) { KeepModalInFront(now); });
  QObject::connect(app_.get(), &QApplication::focusChanged, postTarget_.get(),
                   [this](QWidget*, QWidget* now) {
                     if (!now) return;
                     if (QtFormPeer* peer = PeerOfWindow(now->window())) {
                       if (TControl* c = peer->ControlAt(now)) peer->Form().ActiveControl = c;
                     }
                   });
}

QtBackend::~QtBackend() {
  // The signals end the process again as they would any program.
  g_endPipe = -1;
  for (std::size_t i = 0; i < std::size(kEndSignals); ++i)
    if (sigismember(&caughtSignals_, kEndSignals[i]) == 1) sigaction(kEndSignals[i], &savedActions_[i], nullptr);
  endNotifier_.reset();
  for (int& fd : endPipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  postTarget_.reset();  // no more posted calls or focus tracking
  for (QtFormPeer* peer : peers_) peer->BackendGone();
  peers_.clear();
  app_.reset();
}

void QtBackend::EndProcess(QtBackend* backend, int status) {
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    delete backend;
    std::exit(status);
  }
  std::fflush(nullptr);
#ifdef ROTOKAM_LEAK_CHECKED
  // The sanitizer build still looks for the program's own leaks: what the
  // toolkit holds is reachable, everything else has been freed.
  __lsan_do_leak_check();
#endif
  _exit(status);
}

// The program is asked to end from outside: by a signal, or by the desktop's
// session manager when the user logs out. Either ends it as closing its main
// window does, with the settings saved and the port closed. A signal only
// writes its number into a pipe; the loop reads it.
void QtBackend::WatchEndRequests() {
  if (pipe2(endPipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create a pipe");
  endNotifier_ = std::make_unique<QSocketNotifier>(static_cast<qintptr>(endPipe_[0]), QSocketNotifier::Read);
  QObject::connect(endNotifier_.get(), &QSocketNotifier::activated, endNotifier_.get(), [this] {
    char pending[16];
    while (read(endPipe_[0], pending, sizeof pending) > 0) {
    }
    EndSession();
  });
  g_endPipe = endPipe_[1];
  struct sigaction action {};
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A signal that was ignored when the program started stays ignored: the
  // user asked for that (nohup ignores SIGHUP, a shell's background job
  // SIGINT), and the program must not end on it.
  sigemptyset(&caughtSignals_);
  for (std::size_t i = 0; i < std::size(kEndSignals); ++i) {
    struct sigaction inherited {};
    if (sigaction(kEndSignals[i], nullptr, &inherited) == 0 && (inherited.sa_flags & SA_SIGINFO) == 0 &&
        inherited.sa_handler == SIG_IGN)
      continue;
    if (sigaction(kEndSignals[i], &action, &savedActions_[i]) == 0) sigaddset(&caughtSignals_, kEndSignals[i]);
  }

  // The session manager asks every program to save its state, at a logout
  // and at checkpoints while the session goes on (one right after the
  // program has registered); the program writes its settings when it ends,
  // on the manager's "die" (see QtApplication::notify). It is not to be
  // started again at the next login: it would open the serial port unasked.
  for (auto request : {&QGuiApplication::commitDataRequest, &QGuiApplication::saveStateRequest}) {
    QObject::connect(app_.get(), request, postTarget_.get(),
                     [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); },
                     Qt::DirectConnection);
  }
}

// The main window cannot be closed while a window is shown modally, and its
// close handler could refuse; the end of a session cannot be refused, so the
// loop ends directly, as it does once the main window has closed.
void QtBackend::EndSession() {
  if (Application) Application->Terminate();
  // An error box runs a loop of its own; it ends too.
  if (errorBox_) errorBox_->reject();
}

void QtBackend::Guarded(const std::function<void()>& fn) noexcept {
  try {
    SafeCall(fn);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rotokam: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "rotokam: unknown exception\n");
  }
}

// --- the loop ---

void QtBackend::RunUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void QtBackend::Post(std::function<void()> fn) {
  QMetaObject::invokeMethod(
      postTarget_.get(), [fn = std::move(fn)] { Guarded(fn); }, Qt::QueuedConnection);
}

std::int64_t QtBackend::NowMs() { return MonotonicMs(); }

std::unique_ptr<ITimerPeer> QtBackend::CreateTimer(std::function<void()> tick) {
  return std::make_unique<TimerPeer>(std::move(tick));
}

std::unique_ptr<IFdWatch> QtBackend::WatchFd(int fd, std::function<void()> ready) {
  return std::make_unique<FdWatch>(fd, std::move(ready));
}

// --- windows ---

std::unique_ptr<IFormPeer> QtBackend::CreateFormPeer(TForm& form) {
  return std::make_unique<QtFormPeer>(*this, form);
}

void QtBackend::AddPeer(QtFormPeer* peer) { peers_.push_back(peer); }

void QtBackend::RemovePeer(QtFormPeer* peer) {
  peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
}

QtFormPeer* QtBackend::PeerOf(const TForm& form) {
  return dynamic_cast<QtFormPeer*>(form.Peer());
}

QtFormPeer* QtBackend::PeerOfWindow(const QWidget* window) const {
  for (QtFormPeer* peer : peers_) {
    if (peer->Window() == window) return peer;
  }
  return nullptr;
}

// A window that a modal window blocks can still get the desktop's focus (a
// click on the main window, say), and many desktops raise it then, over the
// modal window that belongs to it. The modal window is brought back to the
// front at once: it must never stay hidden behind the window it blocks,
// where the program would look frozen.
//
// First the desktop is asked to activate the modal window: an X11 window
// manager raises and focuses it; a Wayland compositor gets the request
// through xdg_activation_v1 and grants it or not. Where the modal window
// has not become active a moment later while the focus is still on the
// blocked window, it is mapped anew (RemapModalWhenNotActivated, on
// Wayland), which puts it on top with the focus, but at the compositor's
// place for a new window: only then does a window that the operator had
// moved aside leave its place.
void QtBackend::KeepModalInFront(QWindow* focused) {
  QWidget* modal = QApplication::activeModalWidget();
  if (!focused || !modal || modal->windowHandle() == focused) return;
  const bool ours = std::any_of(peers_.begin(), peers_.end(), [&](QtFormPeer* peer) {
    return peer->Window() && peer->Window()->windowHandle() == focused;
  });
  if (!ours) return;  // a popup, or no window of ours
  // Looked at again once the window system's pending events are in: a
  // focus that has moved on by then (to the modal window, say) asks for
  // nothing.
  Post([this, modal = QPointer<QWidget>(modal), focused = QPointer<QWindow>(focused)] {
    BringBackIfStillBlocked(modal, focused, false);
  });
}

void QtBackend::BringBackIfStillBlocked(QWidget* modal, QWindow* blocked, bool remap) {
  if (!modal || !modal->isVisible() || QApplication::activeModalWidget() != modal || !blocked ||
      QGuiApplication::focusWindow() != blocked)
    return;
  if (!BringBackHook || BringBackHook(remap ? BringBack::Remap : BringBack::Activate)) {
    if (remap) {
      modal->hide();
      modal->show();
    }
    modal->raise();
    modal->activateWindow();
  }
  if (remap || !RemapModalWhenNotActivated) return;
  // The compositor's answer comes as a focus change; the check after the
  // grace is posted once more, so that focus changes already on their way
  // are in before it looks.
  QTimer::singleShot(ActivationGraceMs, postTarget_.get(),
                     [this, modal = QPointer<QWidget>(modal), blocked = QPointer<QWindow>(blocked)] {
                       Post([this, modal, blocked] { BringBackIfStillBlocked(modal, blocked, true); });
                     });
}

QWidget* QtBackend::MainWindow() {
  TForm* main = Application ? Application->MainForm() : nullptr;
  return main ? WindowOf(*main) : nullptr;
}

QWidget* QtBackend::WindowOf(const TForm& form) {
  QtFormPeer* peer = PeerOf(form);
  return peer ? peer->Window() : nullptr;
}

QWidget* QtBackend::ClientOf(const TForm& form) {
  QtFormPeer* peer = PeerOf(form);
  return peer ? peer->Client() : nullptr;
}

QMenuBar* QtBackend::MenuBarOf(const TForm& form) {
  QtFormPeer* peer = PeerOf(form);
  return peer ? peer->MenuBar() : nullptr;
}

QWidget* QtBackend::WidgetOf(const TControl& control) {
  TForm* form = control.ParentForm();
  QtFormPeer* peer = form ? PeerOf(*form) : nullptr;
  return peer ? peer->WidgetOf(control) : nullptr;
}

bool QtBackend::FilterKeyPress(QObject* receiver, QKeyEvent* event) {
  if (!receiver->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(receiver);
  QtFormPeer* peer = PeerOfWindow(widget->window());
  return peer && peer->KeyPress(widget, event);
}

// --- the screen ---

// The size of a text as a label draws it: its lines a line spacing apart
// (the font's height and its leading), laid out as the painter lays them
// out, so that a label of this size shows its last line whole. An empty
// text is one empty line.
TSize QtBackend::MeasureText(const TFont& font, const AnsiString& text) {
  const QFontMetrics fm(ToQFont(font));
  const QString shown = ToQString(text);
  const QSize size = fm.size(0, shown.isEmpty() ? QStringLiteral(" ") : shown);
  return {shown.isEmpty() ? 0 : size.width(), size.height()};
}

void QtBackend::ShowErrorBox(const AnsiString& title, const AnsiString& message) {
  if (ErrorBoxHook) {
    ErrorBoxHook(title, message);
    return;
  }
  if (Application && Application->Terminated()) return;  // the program is ending
  // The box belongs to the main window, as every other window does. It is
  // shown modally and waited for by a loop of our own, not by exec():
  // hiding a dialog ends its exec(), and a modal window may be mapped anew
  // to bring it back in front of the main window (KeepModalInFront). The
  // box stays until the operator closes it, or the session ends.
  QMessageBox box(QMessageBox::Critical, ToQString(title), ToQString(message), QMessageBox::Ok, MainWindow());
  box.setWindowModality(Qt::ApplicationModal);
  bool closed = false;
  QObject::connect(&box, &QDialog::finished, &box, [&closed] { closed = true; });
  errorBox_ = &box;
  box.show();
  RunUntil([&closed] { return closed; });
  errorBox_ = nullptr;
}

// The desktop's opener gets the path's exact bytes as its one argument: a
// folder whose name is not valid UTF-8 must open too, so the path is never
// turned into text on the way. Nothing waits for the opener; a thread of its
// own collects it when it ends.
void QtBackend::OpenDocument(const std::string& path) {
  char opener[] = "xdg-open";
  std::string argument = path;
  char* argv[] = {opener, argument.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The opener starts with every signal as a new program has it: not
  // blocked, and neither ignored nor caught as this program has them. An end
  // signal that was ignored when this program started (nohup) stays ignored
  // for the opener too, as for any program started from here.
  sigset_t none, defaults = caughtSignals_;
  sigemptyset(&none);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, opener, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return;  // no opener: nothing is reported
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace qt_backend
