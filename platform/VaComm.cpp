#include "platform/VaComm.h"

#include <algorithm>

#include "platform/Backend.h"
#include "platform/Forms.h"
#include "platform/posix/PosixSerial.h"

namespace {

TSerialOpener& Opener() {
  static TSerialOpener opener;
  return opener;
}

// How often a port whose handler left its bytes unread is looked at again
// for new bytes (only then is the received-characters event raised again).
constexpr unsigned kStallRecheckMs = 50;

}  // namespace

void SetSerialOpener(TSerialOpener opener) { Opener() = std::move(opener); }

TVaComm::TVaComm(TComponent* owner) : TComponent(owner) {}

TVaComm::~TVaComm() {
  Close();
  closedLines_.clear();
}

void TVaComm::SetDeviceName(const AnsiString& name) {
  if (Active()) throw EVaCommError("Cannot change the device name of an open port");
  deviceName_ = name;
}

void TVaComm::Open() {
  if (Active()) throw EVaCommError("Port " + deviceName_ + " is already open");
  if (!dispatching_) closedLines_.clear();
  TSerialSettings settings;
  settings.Baudrate = Baudrate;
  settings.Parity = Parity;
  settings.Databits = Databits;
  settings.Stopbits = Stopbits;
  settings.ParityCheck = ParityCheck;
  settings.ReadSize = ReadSize;
  settings.WriteSize = WriteSize;
  auto& opener = Opener();
  std::unique_ptr<ISerialLine> line = opener ? opener(deviceName_, settings) : OpenPosixSerial(deviceName_, settings);
  if (!line) throw EVaCommError("Cannot open " + deviceName_);
  ++generation_;
  stalledCount_ = 0;
  goneOffered_ = false;
  line->SetEventHandler([this] { HandleLineEvent(); });
  line_ = std::move(line);
  line_->SetWatching((MonitorEvents & (ceRxChar | ceError)) != 0);
}

void TVaComm::Close() {
  if (!line_) return;
  if (stallTimer_) stallTimer_->Stop();
  line_->SetWatching(false);
  line_->Close();
  // The line may be closed from inside its own event; it is destroyed later,
  // outside of it.
  closedLines_.push_back(std::move(line_));
}

void TVaComm::KeepDeviceName() {
  if (line_) line_->KeepName();
}

void TVaComm::PurgeRead() {
  if (line_) line_->PurgeInput();
}

void TVaComm::PurgeWrite() {
  if (line_) line_->PurgeOutput();
}

bool TVaComm::WriteChar(std::uint8_t value) { return line_ ? line_->Write(value, ReadTimeout) : false; }

bool TVaComm::ReadChar(std::uint8_t& value) {
  if (!line_ || !line_->Read(value)) return false;
  ++taken_;
  return true;
}

int TVaComm::ReadBufUsed() { return line_ ? line_->InQueue() : 0; }

// One port event: the received-characters event with the bytes waiting,
// then the error event with the line errors that came with it. The handlers
// may close the port; nothing of this port is touched after that.
void TVaComm::HandleLineEvent() {
  if (!line_) return;
  if (dispatching_) {
    // A port opened anew by a handler of the event still running: it is
    // looked at once that handler has returned.
    line_->SetWatching(false);
    deferred_ = true;
    return;
  }
  ISerialLine* line = line_.get();
  unsigned generation = generation_;
  auto stillOpen = [&] { return line_.get() == line && generation_ == generation; };

  line->SetWatching(false);  // no second event while the handlers run
  int count = 0;
  int errors = 0;
  try {
    count = line->InQueue();
  } catch (const std::exception&) {
    count = 0;
  }
  try {
    errors = line->TakeLineErrors();
  } catch (const std::exception&) {
    errors = 0;
  }
  // A device that has gone (a USB adapter pulled, the controller's line
  // hung up) is offered once as a byte waiting: a handler that awaits a
  // reply reads it, the read fails, and the handler learns of it instead
  // of waiting for ever. Later events do not come.
  bool gone = false;
  try {
    gone = line->HungUp();
  } catch (const std::exception&) {
    gone = true;
  }
  if (gone && !goneOffered_) {
    goneOffered_ = true;
    count = std::max(count, 1);
  }
  dispatching_ = true;
  taken_ = 0;
  if (count > 0 && (MonitorEvents & ceRxChar)) SafeCall([&] { OnRxChar(this, count); });
  if (stillOpen() && errors != 0 && (MonitorEvents & ceError)) SafeCall([&] { OnError(this, errors); });
  dispatching_ = false;
  if (stillOpen())
    ResumeWatching(taken_ > 0 || count == 0);
  else if (line_ && deferred_)
    line_->SetWatching(true);
  deferred_ = false;
}

// After the handlers: a hung-up device is watched no more (its descriptor
// would report ready on every pass of the loop). Bytes waiting now (left
// by the handler, or arrived while it ran) are offered again at once when
// the handler took bytes; when it took none, the port waits for new bytes
// instead of spinning.
void TVaComm::ResumeWatching(bool progressed) {
  bool hungUp = false;
  int left = 0;
  try {
    if (!line_->HungUp()) left = line_->InQueue();
    hungUp = line_->HungUp();  // counting may be what finds the hang-up
  } catch (const std::exception&) {
    hungUp = true;
  }
  if (hungUp) {
    line_->SetWatching(false);
    // A hang-up that came while the handlers ran is offered at once, as
    // one found by an event is.
    if (!goneOffered_) PostLineEvent();
    return;
  }
  if (left == 0) {
    line_->SetWatching(true);
  } else if (progressed) {
    PostLineEvent();
  } else {
    stalledCount_ = left;
    if (!stallTimer_) stallTimer_ = Backend().CreateTimer([this] { StallCheck(); });
    stallTimer_->Start(kStallRecheckMs);
  }
}

void TVaComm::PostLineEvent() {
  unsigned generation = generation_;
  Backend().Post([this, generation] {
    if (line_ && generation_ == generation) HandleLineEvent();
  });
}

void TVaComm::StallCheck() {
  if (!line_) {
    stallTimer_->Stop();
    return;
  }
  int now = 0;
  try {
    now = line_->InQueue();
  } catch (const std::exception&) {
    now = stalledCount_ + 1;  // let the event find out what went wrong
  }
  // Bytes taken by someone else (a purge) or new bytes end the stall.
  if (now != stalledCount_) {
    stallTimer_->Stop();
    if (now == 0)
      line_->SetWatching(true);
    else
      HandleLineEvent();
  }
}
