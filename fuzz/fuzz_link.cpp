// libFuzzer target: the link service's reply parser, on the test backend,
// with a scripted device on COM2 playing the controller.
//
// The input is a little program. Its first byte chooses what the link
// awaits at the start (nothing, the execution report, or the reply to one
// of the nine commands); the rest is a list of steps: bytes from the
// controller delivered as received-characters events of random sizes, the
// reply timeout (6000 ms of virtual time) or shorter waits, line errors,
// Connect, Disconnect, ClosePort, sends, a hang-up, read and write
// failures of the device, and handlers that call back into the link (as
// the main window's do: it disconnects from inside OnIdentified and
// OnExecuted and sends the motion from inside OnReceived).
//
// Two checks run side by side:
//  - the link's rules, checked as each notification is raised, against the
//    state before the port event or timer tick that raised it: which
//    notification may come while which reply is awaited, with which
//    arguments, and never while the link is closed; after every step
//    Awaiting holds an allowed value and ReplyCount is 0 to 2;
//  - a model of the link, the serial component and the scripted device,
//    written from the link's rules (not from the service's code), that
//    predicts every port event, every notification with its arguments, the
//    bytes written and the state after each step; the two must agree.
// Any breach prints both accounts and traps.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "link/RSLib.h"
#include "platform/Resources.h"
#include "platform/testing/FakeSerial.h"
#include "platform/testing/TestBackend.h"
#include "constants/constants.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_backend::FakeDevice;
using testing_backend::FakeSerialBus;
using testing_backend::TestApp;

constexpr unsigned kReplyTimeoutMs = 6000;

bool IsMotion(Byte b) {
  return b == cmdStepRight || b == cmdSeriesStepRight || b == cmdRotateRight || b == cmdStepLeft ||
         b == cmdSeriesStepLeft || b == cmdRotateLeft;
}

// The values Awaiting may ever hold.
bool IsAwaitable(Byte b) { return b == 0 || b == awExecuted || b == cmdIdentify || b == cmdSetup || b == cmdHalt || IsMotion(b); }

// The input, read byte by byte; past its end every byte is 0.
class Program {
 public:
  Program(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  std::uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// What happened at the link's edges: a port event handed to it, or a
// notification it raised. `awaiting` is Awaiting at that moment (for a port
// event, before the link handles it).
struct Note {
  enum Kind : std::uint8_t {
    RxChar,
    LineError,
    Timeout,
    Resume,
    LinkError,
    StrayByte,
    Identified,
    Received,
    Executed,
    ManualMove,
  };
  Kind kind;
  int a = 0;  // count, mask, error code, byte, motor kind, rightward
  int b = 0;  // serial number
  Byte awaiting = 0;
  bool operator==(const Note&) const = default;
};
constexpr int kNotificationKinds = 8;  // Timeout .. ManualMove

std::string Describe(const Note& n) {
  static const char* const names[] = {"rx",        "line error", "timeout",  "resume",   "link error",
                                      "stray",     "identified", "received", "executed", "manual move"};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %d %d (awaiting %02X)", names[n.kind], n.a, n.b, n.awaiting);
  return buf;
}

// One of the nine sending operations with its arguments.
struct SendOp {
  std::uint8_t which = 0;  // 0 identify .. 8 halt
  int a = 0, b = 0, c = 0;

  static SendOp Read(Program& in) {
    SendOp op;
    op.which = in.Next() % 9;
    op.a = in.Next();
    op.b = in.Next();
    op.c = in.Next();
    return op;
  }
  // The frame the command is, by the protocol's encoding.
  Bytes Frame() const {
    const Word step = static_cast<Word>(a | (b << 8));
    const int turns = a * 2;  // up to 510: only the low eight bits go out
    auto stepFrame = [step](Byte code) { return Bytes{code, static_cast<Byte>(step & 0xFF), static_cast<Byte>(step >> 8)}; };
    switch (which) {
      case 0:
        return {cmdIdentify, 0, 0};
      case 1: {
        const int speed = a % 12;  // 0 and 11 lie outside the list: the masks still hold
        return {cmdSetup, static_cast<Byte>((b & 0x1F) | (((speed - 1) * 16) & 0xFF)), static_cast<Byte>(c & 7)};
      }
      case 2:
        return stepFrame(cmdStepRight);
      case 3:
        return stepFrame(cmdStepLeft);
      case 4:
        return stepFrame(cmdSeriesStepRight);
      case 5:
        return stepFrame(cmdSeriesStepLeft);
      case 6:
        return {cmdRotateRight, static_cast<Byte>(turns & 0xFF), 0};
      case 7:
        return {cmdRotateLeft, static_cast<Byte>(turns & 0xFF), 0};
      default:
        return {cmdHalt, 0, 0};
    }
  }
  void On(TRS232Service& link) const {
    const Word step = static_cast<Word>(a | (b << 8));
    switch (which) {
      case 0:
        return link.SendIdentify();
      case 1:
        return link.SendSetup(a % 12, static_cast<Byte>(b), c);
      case 2:
        return link.SendStepRight(step);
      case 3:
        return link.SendStepLeft(step);
      case 4:
        return link.SendSeriesStepRight(step);
      case 5:
        return link.SendSeriesStepLeft(step);
      case 6:
        return link.SendRotateRight(a * 2);
      case 7:
        return link.SendRotateLeft(a * 2);
      default:
        return link.SendHalt();
    }
  }
};

// A handler that calls back into the link the next time a given
// notification is raised, once.
struct Reaction {
  bool armed = false;
  Note::Kind on = Note::Timeout;
  std::uint8_t action = 0;  // 0 Disconnect, 1 Connect, 2 send, 3 ArmTimeout off
  SendOp send;

  bool Take(Note::Kind kind) {
    if (!armed || kind != on) return false;
    armed = false;
    return true;
  }
};

// Faults of the device on the host's side.
struct Faults {
  int readFailures = 0, writeFailures = 0, writeTimeouts = 0;
  bool openFails = false;
};

// ---------------------------------------------------------------------------
// The model: the link's rules, the serial component's event delivery and
// the scripted device, in virtual time.
class Model {
 public:
  // The link's fields.
  bool isOpen = false;
  Byte awaiting = 0;
  int replyCount = 0;
  bool timedOut = false;
  Byte reply[3] = {};
  bool timerOn = false;
  std::int64_t timerDue = 0;
  std::int64_t now = 0;

  // The port and the device.
  bool portOpen = false;
  bool hungUp = false;
  bool goneOffered = false;  // the hang-up was offered as a byte waiting
  unsigned line = 0;  // which opening of the device the port holds
  bool watching = false;
  bool scheduled = false;
  std::deque<Byte> queue;
  int pendingErrors = 0;
  Faults faults;
  Bytes written;

  std::vector<Note> notes;
  Reaction reaction;
  bool stalled = false;  // a port event on an open port took none of its bytes

  // --- the link's operations ---
  bool Connect() {
    awaiting = 0;
    timedOut = false;
    if (!isOpen) {
      if (faults.openFails) return false;
      portOpen = true;
      hungUp = false;
      goneOffered = false;
      ++line;
      watching = true;
      scheduled = false;
      queue.clear();
      pendingErrors = 0;
      Purge();
    }
    isOpen = true;
    return true;
  }
  void ClosePort() {
    SetTimer(false);
    if (isOpen) {
      portOpen = false;
      watching = false;
    }
    isOpen = false;
  }
  void Disconnect() {
    Purge();
    ClosePort();
  }
  void ArmTimeout(bool on) { SetTimer(on); }
  void Send(const SendOp& op) {
    const Bytes frame = op.Frame();
    ArmTimeout(true);
    timedOut = false;
    replyCount = 0;
    awaiting = frame[0];
    SetTimer(true);
    for (Byte b : frame) Write(b);
  }

  // --- the controller's side ---
  void DeviceSend(const Bytes& bytes) {
    if (!portOpen) return;  // lost on a closed port
    queue.insert(queue.end(), bytes.begin(), bytes.end());
    Schedule();
  }
  void InjectLineErrors(int mask) {
    if (!portOpen) return;
    pendingErrors |= mask;
    Schedule();
  }
  void HangUp() {
    queue.clear();
    if (!portOpen) return;
    hungUp = true;
    Schedule();
  }

  // --- time and the event pump ---
  void RunPending() {
    while (!posted_.empty()) {
      Posted p = posted_.front();
      posted_.erase(posted_.begin());
      if (!portOpen || p.line != line) continue;  // a port closed meanwhile
      if (p.reoffer) {
        LineEvent();
      } else {
        scheduled = false;
        if (watching) LineEvent();
      }
    }
  }
  void Advance(std::int64_t ms) {
    const std::int64_t target = now + ms;
    for (;;) {
      RunPending();
      if (!timerOn || timerDue > target) break;
      now = timerDue;
      // The tick of the reply timer.
      SetTimer(false);
      timedOut = true;
      Emit({Note::Timeout, 0, 0, awaiting});
    }
    now = target;
    RunPending();
  }

  // Runs a handler's call back into the link (both sides run the same).
  template <typename Link>
  static void React(Link& link, const Reaction& r);

 private:
  struct Posted {
    unsigned line;
    bool reoffer;  // the component offering unread bytes again
  };
  std::vector<Posted> posted_;
  int taken_ = 0;  // bytes the link read in the running port event

  void SetTimer(bool on) {
    if (on && !timerOn) timerDue = now + kReplyTimeoutMs;  // a running timer keeps its start
    timerOn = on;
  }
  void Schedule() {
    if (!watching || scheduled) return;
    scheduled = true;
    posted_.push_back({line, false});
  }
  void Purge() {
    if (portOpen && !hungUp) queue.clear();
  }
  void Write(Byte b) {
    if (!portOpen) return;
    if (hungUp) return Purge();  // the write raises; the link purges
    if (faults.writeFailures > 0) {
      --faults.writeFailures;
      return Purge();
    }
    if (faults.writeTimeouts > 0) {
      --faults.writeTimeouts;
      return;
    }
    written.push_back(b);
  }
  bool Read(Byte& b) {
    if (!portOpen) return false;
    if (hungUp) {
      Purge();
      return false;
    }
    if (faults.readFailures > 0) {
      --faults.readFailures;
      Purge();
      return false;
    }
    if (queue.empty()) return false;
    b = queue.front();
    queue.pop_front();
    ++taken_;
    return true;
  }

  // One port event: the received characters first, then the line errors of
  // the same event (unless a handler closed the port); then unread bytes
  // are offered again while the link makes progress. A device that has
  // gone is offered once as a byte waiting, which cannot be read.
  void LineEvent() {
    watching = false;
    taken_ = 0;
    int count = hungUp ? 0 : static_cast<int>(queue.size());
    if (hungUp && !goneOffered) {
      goneOffered = true;
      count = std::max(count, 1);
    }
    const int errors = pendingErrors;
    pendingErrors = 0;
    const unsigned thisLine = line;
    auto stillOpen = [&] { return portOpen && line == thisLine; };
    if (count > 0) {
      notes.push_back({Note::RxChar, count, 0, awaiting});
      RxChar(count);
    }
    if (stillOpen() && errors != 0) {
      notes.push_back({Note::LineError, errors, 0, awaiting});
      if (errors == CE_FRAME) Emit({Note::LinkError, 1, 0, awaiting});
    }
    if (!stillOpen()) return;
    if (hungUp) return;  // watched no more
    const int left = static_cast<int>(queue.size());
    if (left == 0)
      watching = true;
    else if (taken_ > 0 || count == 0)
      posted_.push_back({line, true});
    else
      stalled = true;  // the link took none of the bytes: never allowed
  }

  void RxChar(int count) {
    if (!isOpen) return;
    if (awaiting == 0) {
      for (int i = 0; i < count; ++i) {
        Byte b;
        if (!Read(b)) break;
        if (b == rpManualRight || b == rpManualLeft) {
          awaiting = 0;
          Emit({Note::ManualMove, b == rpManualRight, 0, awaiting});
        } else {
          Emit({Note::StrayByte, b, 0, awaiting});
        }
      }
    } else if (awaiting == awExecuted) {
      Ack(count, rpExecuted, Note::Executed);
    } else if (awaiting == cmdIdentify) {
      if (!Collect(count, 3)) return;
      awaiting = 0;
      if (reply[0] == rpMotorDC || reply[0] == rpMotorStepper)
        Emit({Note::Identified, reply[0] == rpMotorDC ? mkDC : mkStepper, reply[2] * 256 + reply[1], awaiting});
      else
        Emit({Note::Identified, mkUnknown, 0, awaiting});
    } else if (awaiting == cmdSetup || awaiting == cmdHalt) {
      Ack(count, rpReceived, Note::Received);
    } else if (IsMotion(awaiting)) {
      // Whatever the first byte is, the execution report is due next.
      Ack(count, rpReceived, Note::Received);
      awaiting = awExecuted;
    }
  }
  void Ack(int count, Byte expected, Note::Kind kind) {
    if (!Collect(count, 1)) return;
    if (reply[0] == expected) {
      awaiting = 0;
      Emit({kind, 0, 0, awaiting});
    } else {
      Emit({Note::LinkError, 17, 0, awaiting});
    }
  }
  bool Collect(int count, int expected) {
    if (count <= 0) return false;
    for (int i = 0; i < count; ++i) {
      if (timedOut) {
        Emit({Note::Resume, 0, 0, awaiting});
        timedOut = false;
      }
      SetTimer(false);
      Byte b = 0;
      if (!Read(b)) {
        Emit({Note::LinkError, 6, 0, awaiting});
        // An acknowledgement of the setup or the halt, or the
        // identification, is still awaited, and so is its timeout (the
        // device may have gone: the missing reply is then reported). After
        // a motion command the failed read stands for the acknowledgement
        // and the execution report, which has no time limit, is awaited
        // next; the execution report itself has none either.
        if (isOpen && (awaiting == cmdIdentify || awaiting == cmdSetup || awaiting == cmdHalt)) SetTimer(true);
        Purge();
        return false;
      }
      if (replyCount >= 0 && replyCount < 3) reply[replyCount] = b;
      ++replyCount;
      if (replyCount >= expected) {
        replyCount = 0;
        return true;
      }
      SetTimer(true);
    }
    return false;
  }
  void Emit(const Note& n) {
    notes.push_back(n);
    if (reaction.Take(n.kind)) React(*this, reaction);
  }
};

// The same call back on the service and on the model.
void ConnectQuietly(TRS232Service& link) {
  try {
    link.Connect();
  } catch (const EVaCommError&) {
    // The device cannot be opened: the link stays closed.
  }
}
void ConnectQuietly(Model& m) { m.Connect(); }
void SendOn(TRS232Service& link, const SendOp& op) { op.On(link); }
void SendOn(Model& m, const SendOp& op) { m.Send(op); }

template <typename Link>
void Model::React(Link& link, const Reaction& r) {
  switch (r.action) {
    case 0:
      link.Disconnect();
      break;
    case 1:
      ConnectQuietly(link);
      break;
    case 2:
      SendOn(link, r.send);
      break;
    default:
      link.ArmTimeout(false);
      break;
  }
}

// ---------------------------------------------------------------------------
// The real service on the test backend, with the link's rules checked as
// each notification is raised.

[[noreturn]] void Fail(const std::string& what, const std::vector<Note>& real = {}, const std::vector<Note>& model = {}) {
  std::fprintf(stderr, "fuzz_link: %s\n", what.c_str());
  if (!real.empty() || !model.empty()) {
    std::fprintf(stderr, "  service:\n");
    for (const Note& n : real) std::fprintf(stderr, "    %s\n", Describe(n).c_str());
    std::fprintf(stderr, "  expected by the rules:\n");
    for (const Note& n : model) std::fprintf(stderr, "    %s\n", Describe(n).c_str());
  }
  __builtin_trap();
}

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) Fail(std::string("rule broken: ") + #cond);          \
  } while (0)

class Harness {
 public:
  Harness() {
    InitializeRSLib();
    link_ = RS232Service;
    // Every way into the link passes through here first, so that each
    // notification is judged against the state before the event that
    // raised it.
    link_->Port->OnRxChar = TRxCharEvent::Fn([this](TObject* sender, int count) { RxChar(sender, count); });
    link_->Port->OnError = TCommErrorEvent::Fn([this](TObject* sender, int errors) { LineError(sender, errors); });
    link_->ReplyTimer->OnTimer = TNotifyEvent::Fn([this](TObject* sender) { Tick(sender); });

    link_->OnTimeout = TNotifyEvent::Fn([this](TObject*) { OnTimeout(); });
    link_->OnResume = TNotifyEvent::Fn([this](TObject*) { OnResume(); });
    link_->OnLinkError = TLinkErrorEvent::Fn([this](std::int32_t code) { OnLinkError(code); });
    link_->OnStrayByte = TStrayByteEvent::Fn([this](Byte value) { OnStrayByte(value); });
    link_->OnIdentified = TIdentifiedEvent::Fn([this](TMotorKind kind, Word serial) { OnIdentified(kind, serial); });
    link_->OnReceived = TReplyEvent::Fn([this] { OnReceived(); });
    link_->OnExecuted = TReplyEvent::Fn([this] { OnExecuted(); });
    link_->OnManualMove = TManualMoveEvent::Fn([this](bool rightward) { OnManualMove(rightward); });
  }
  ~Harness() { FinalizeRSLib(); }

  void Run(Program& in) {
    // The starting point: the link open and awaiting the chosen reply.
    Step([&] { Connect(); });
    const std::uint8_t start = in.Next() % 11;
    if (start == 1) {
      // The execution report: a motion acknowledged.
      SendOp step{2, 1, 0, 0};
      Step([&] { Send(step); });
      Step([&] { Deliver({rpReceived}, 0); });
    } else if (start >= 2) {
      SendOp op{static_cast<std::uint8_t>(start - 2), in.Next(), in.Next(), in.Next()};
      Step([&] { Send(op); });
    }
    while (!in.Done()) {
      switch (in.Next() % 14) {
        case 0: {  // bytes of any value
          Bytes chunk(in.Next() % 8 + 1);
          for (auto& b : chunk) b = in.Next();
          Step([&] { Deliver(chunk, 0); });
          break;
        }
        case 1: {  // bytes the controller would send, and a few others
          static const Byte kAlphabet[] = {rpReceived, rpExecuted, rpManualRight, rpManualLeft,
                                           rpMotorDC,  rpMotorStepper, 0x00,    0x55};
          Bytes chunk(in.Next() % 8 + 1);
          for (auto& b : chunk) b = kAlphabet[in.Next() % 8];
          Step([&] { Deliver(chunk, 0); });
          break;
        }
        case 2:  // the reply timeout passes
          Step([&] { Advance(kReplyTimeoutMs); });
          break;
        case 3: {  // a shorter or longer wait
          const int ms = in.Next() * 25;
          Step([&] { Advance(ms); });
          break;
        }
        case 4: {  // line errors alone
          const int mask = in.Next();
          Step([&] { Deliver({}, mask); });
          break;
        }
        case 5: {  // bytes and line errors in one port event
          Bytes chunk(in.Next() % 4 + 1);
          for (auto& b : chunk) b = in.Next();
          const int mask = in.Next();
          Step([&] { Deliver(chunk, mask); });
          break;
        }
        case 6:
          Step([&] { Connect(); });
          break;
        case 7:
          Step([&] {
            link_->Disconnect();
            model_.Disconnect();
          });
          break;
        case 8: {
          // The main window sends only on an open link (a frame sent on a
          // closed one would still arm the reply timeout).
          const SendOp op = SendOp::Read(in);
          if (link_->IsOpen) Step([&] { Send(op); });
          break;
        }
        case 9:
          Step([&] {
            if (device_.IsOpen()) goneOnOpening_ = device_.Opens;
            device_.HangUp();
            model_.HangUp();
            RunPending();
          });
          break;
        case 10: {  // faults of the device
          const std::uint8_t f = in.Next();
          Faults faults{f & 3, (f >> 2) & 3, (f >> 4) & 3, (f & 0x80) != 0};
          device_.ReadFailures = faults.readFailures;
          device_.WriteFailures = faults.writeFailures;
          device_.WriteTimeouts = faults.writeTimeouts;
          device_.OpenFails = faults.openFails;
          model_.faults = faults;
          break;
        }
        case 11: {  // a handler that calls back into the link
          Reaction r;
          r.armed = true;
          r.on = static_cast<Note::Kind>(Note::Timeout + in.Next() % kNotificationKinds);
          r.action = in.Next() % 4;
          r.send = SendOp::Read(in);
          // The byte of the reply is read right after OnResume, for the
          // reply that was awaited: a handler of it that closed the link
          // would have that read fail on a closed port, and one that sent a
          // command or connected again would have the byte count towards
          // the next reply. The main window's handler only hides the alert;
          // here it may only switch the timeout off.
          if (r.on == Note::Resume) r.action = 3;
          reaction_ = r;
          model_.reaction = r;
          break;
        }
        case 12:
          Step([&] {
            link_->ClosePort();
            model_.ClosePort();
          });
          break;
        default: {
          const bool on = in.Next() & 1;
          if (on && !link_->IsOpen) break;  // as a send: only on an open link
          Step([&] {
            link_->ArmTimeout(on);
            model_.ArmTimeout(on);
          });
          break;
        }
      }
    }
  }

 private:
  FakeSerialBus bus_;
  TestApp app_;
  FakeDevice& device_ = bus_.Device("COM2");
  TRS232Service* link_ = nullptr;
  Model model_;
  Reaction reaction_;
  std::vector<Note> notes_;
  std::size_t step_ = 0;

  // Bytes given to the device while it was open: its input queue is always
  // the tail of this, so the byte the link just read can be told.
  Bytes sent_;

  // What the running port event or timer tick is, and the state before it.
  enum class Context { None, RxChar, LineError, Tick } context_ = Context::None;
  Byte before_ = 0;     // Awaiting before the event
  int eventMask_ = 0;   // the line-error mask of the event
  bool timeoutOwed_ = false;  // OnTimeout raised and no OnResume since
  int goneOnOpening_ = -1;    // the opening of the device that hung up

  // --- steps ---
  template <typename F>
  void Step(F&& f) {
    ++step_;
    try {
      f();
    } catch (const testing_backend::TestBackend::Stuck& e) {
      Fail(std::string("the event pump spins: ") + e.what());
    }
    Compare();
  }
  void RunPending() {
    app_.backend.RunPending();
    model_.RunPending();
  }
  void Advance(std::int64_t ms) {
    app_.backend.Advance(ms);
    model_.Advance(ms);
  }
  void Connect() {
    ConnectQuietly(*link_);
    model_.Connect();
  }
  void Send(const SendOp& op) {
    op.On(*link_);
    model_.Send(op);
  }
  void Deliver(const Bytes& bytes, int mask) {
    if (device_.IsOpen()) sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    if (!bytes.empty()) device_.Send(bytes);
    if (mask != 0) device_.InjectLineErrors(mask);
    model_.DeviceSend(bytes);
    if (mask != 0) model_.InjectLineErrors(mask);
    RunPending();
  }

  // --- the state after each step ---
  void CheckState() {
    CHECK(IsAwaitable(link_->Awaiting));
    CHECK(link_->ReplyCount >= 0 && link_->ReplyCount <= 2);
    CHECK(link_->IsOpen == link_->Port->Active());
    CHECK(link_->IsOpen || !link_->ReplyTimer->Enabled);
  }
  void Compare() {
    CheckState();
    if (!app_.backend.ErrorBoxes.empty()) Fail("an exception escaped the link: " + app_.backend.ErrorBoxes.front());
    if (model_.stalled) Fail("the link left received bytes unread on an open port");
    const Bytes written = device_.TakeWritten();
    if (notes_ != model_.notes) Differs("events", static_cast<long>(notes_.size()), static_cast<long>(model_.notes.size()));
    if (written != model_.written) Differs("bytes written", static_cast<long>(written.size()), static_cast<long>(model_.written.size()));
    Same("Awaiting", link_->Awaiting, model_.awaiting);
    Same("ReplyCount", link_->ReplyCount, model_.replyCount);
    for (int i = 0; i < model_.replyCount; ++i) Same("ReplyBuffer", link_->ReplyBuffer[i], model_.reply[i]);
    Same("TimedOut", link_->TimedOut, model_.timedOut);
    Same("IsOpen", link_->IsOpen, model_.isOpen);
    Same("the reply timer's Enabled", bool(link_->ReplyTimer->Enabled), model_.timerOn);
    Same("the bytes queued", static_cast<long>(device_.Queued()), static_cast<long>(model_.queue.size()));
    notes_.clear();
    model_.notes.clear();
    model_.written.clear();
  }
  void Same(const char* what, long real, long model) {
    if (real != model) Differs(what, real, model);
  }
  [[noreturn]] void Differs(const char* what, long real, long model) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "after step %zu, %s: service %ld, by the rules %ld (the step's events below)", step_, what,
                  real, model);
    Fail(buf, notes_, model_.notes);
  }

  // --- the ways into the link ---
  template <typename F>
  void Enter(Context c, int mask, F&& f) {
    const Context outer = context_;
    const Byte outerBefore = before_;
    const int outerMask = eventMask_;
    context_ = c;
    before_ = link_->Awaiting;
    eventMask_ = mask;
    f();
    CheckState();
    context_ = outer;
    before_ = outerBefore;
    eventMask_ = outerMask;
  }
  void RxChar(TObject* sender, int count) {
    CHECK(count > 0);
    // The bytes waiting; or, once after a hang-up, one that cannot be read.
    const bool gone = goneOnOpening_ == device_.Opens;
    CHECK(count == static_cast<int>(device_.Queued()) || (gone && count == 1 && device_.Queued() == 0));
    notes_.push_back({Note::RxChar, count, 0, link_->Awaiting});
    Enter(Context::RxChar, 0, [&] { link_->HandleRxChar(sender, count); });
  }
  void LineError(TObject* sender, int errors) {
    CHECK(errors != 0);
    notes_.push_back({Note::LineError, errors, 0, link_->Awaiting});
    Enter(Context::LineError, errors, [&] { link_->HandleLineError(sender, errors); });
  }
  void Tick(TObject* sender) {
    Enter(Context::Tick, 0, [&] { link_->HandleTimeout(sender); });
  }

  // The byte the link has just read from the device.
  int LastRead() const {
    const std::size_t queued = device_.Queued();
    if (queued >= sent_.size()) return -1;
    return sent_[sent_.size() - queued - 1];
  }

  // --- the notifications, each judged by the link's rules ---
  void Raised(const Note& n) {
    // Nothing at all while the link is closed.
    CHECK(link_->IsOpen && link_->Port->Active());
    notes_.push_back(n);
    if (reaction_.Take(n.kind)) Model::React(*link_, reaction_);
  }
  bool AwaitingAReply() const { return before_ != 0; }
  void OnTimeout() {
    // Only the reply timer's tick, which disarms it.
    CHECK(context_ == Context::Tick);
    CHECK(link_->TimedOut);
    CHECK(!link_->ReplyTimer->Enabled);
    timeoutOwed_ = true;
    Raised({Note::Timeout, 0, 0, link_->Awaiting});
  }
  void OnResume() {
    // Before a byte of an awaited reply is taken, only after a timeout,
    // once per timeout, with TimedOut still set.
    CHECK(context_ == Context::RxChar && AwaitingAReply());
    CHECK(link_->TimedOut);
    CHECK(timeoutOwed_);
    timeoutOwed_ = false;
    Raised({Note::Resume, 0, 0, link_->Awaiting});
  }
  void OnLinkError(std::int32_t code) {
    CHECK(code == 1 || code == 6 || code == 17);
    // 1: a line-error event with the framing error alone.
    if (code == 1) CHECK(context_ == Context::LineError && eventMask_ == CE_FRAME);
    // 6 and 17: a byte of an awaited reply that could not be read, or a
    // one-byte reply that is not the awaited one.
    if (code == 6) CHECK(context_ == Context::RxChar && AwaitingAReply());
    if (code == 17) {
      CHECK(context_ == Context::RxChar && before_ != 0 && before_ != cmdIdentify);
      const int b = LastRead();
      CHECK(b != (before_ == awExecuted ? rpExecuted : rpReceived));
    }
    Raised({Note::LinkError, code, 0, link_->Awaiting});
  }
  void OnStrayByte(Byte value) {
    CHECK(context_ == Context::RxChar && before_ == 0);
    CHECK(value != rpManualRight && value != rpManualLeft);
    CHECK(value == LastRead());
    Raised({Note::StrayByte, value, 0, link_->Awaiting});
  }
  void OnIdentified(TMotorKind kind, Word serial) {
    CHECK(context_ == Context::RxChar && before_ == cmdIdentify);
    CHECK(link_->Awaiting == 0);
    CHECK(kind == mkDC || kind == mkStepper || kind == mkUnknown);
    CHECK(kind != mkUnknown || serial == 0);
    Raised({Note::Identified, kind, serial, link_->Awaiting});
  }
  void OnReceived() {
    CHECK(context_ == Context::RxChar && (before_ == cmdSetup || before_ == cmdHalt || IsMotion(before_)));
    CHECK(link_->Awaiting == 0);
    CHECK(LastRead() == rpReceived);
    Raised({Note::Received, 0, 0, link_->Awaiting});
  }
  void OnExecuted() {
    CHECK(context_ == Context::RxChar && before_ == awExecuted);
    CHECK(link_->Awaiting == 0);
    CHECK(LastRead() == rpExecuted);
    Raised({Note::Executed, 0, 0, link_->Awaiting});
  }
  void OnManualMove(bool rightward) {
    CHECK(context_ == Context::RxChar && before_ == 0);
    const int b = LastRead();
    CHECK(b == rpManualRight || b == rpManualLeft);
    CHECK(rightward == (b == rpManualRight));
    Raised({Note::ManualMove, rightward, 0, link_->Awaiting});
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterStringTable(constants::StringTable());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Program in(data, size);
  Harness harness;
  harness.Run(in);
  return 0;
}
