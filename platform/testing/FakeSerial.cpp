/*
 * Plays both ends of a serial line in memory. The bus installs an opener that looks a device up by
 * name and hands the host a line bound to it; device and line then point at each other until
 * either side closes. Bytes from the test go into the device's input queue, bytes from the host
 * into its written record, and port events are posted to the backend's loop, so they arrive only
 * when that loop runs.
 */
#include "platform/testing/FakeSerial.h"

#include "platform/Backend.h"

namespace testing_backend {

// The host's end of a fake device: what the serial component opened.
class FakeSerialLine : public ISerialLine {
 public:
  explicit FakeSerialLine(FakeDevice& device) : device_(&device), alive_(std::make_shared<bool>(true)) {}
  ~FakeSerialLine() override {
    *alive_ = false;
    Close();
  }

  int InQueue() override {
    Check();
    return static_cast<int>(device_->input_.size());
  }
  bool Read(std::uint8_t& value) override {
    Check();
    // A scripted failure comes before the queue is looked at and takes no byte, so the same byte
    // can still be read afterwards.
    if (device_->ReadFailures > 0) {
      --device_->ReadFailures;
      throw EVaCommError("read error");
    }
    if (device_->input_.empty()) return false;
    value = device_->input_.front();
    device_->input_.pop_front();
    return true;
  }
  bool Write(std::uint8_t value, int) override {
    Check();
    if (device_->WriteFailures > 0) {
      --device_->WriteFailures;
      throw EVaCommError("write error");
    }
    if (device_->WriteTimeouts > 0) {
      --device_->WriteTimeouts;
      return false;
    }
    device_->written_.push_back(value);
    // The byte is recorded first and the script runs inside this call, so a reply it sends is
    // already queued when Write returns.
    if (device_->OnHostByte) device_->OnHostByte(value);
    return true;
  }
  void PurgeInput() override {
    Purge();
    if (device_ && !hungUp_) device_->input_.clear();
    if (device_) ++device_->InputPurges;
  }
  void PurgeOutput() override {
    Purge();
    if (device_) ++device_->OutputPurges;
  }
  int TakeLineErrors() override {
    if (!device_) return 0;
    int e = device_->pendingErrors_;
    device_->pendingErrors_ = 0;
    return e;
  }
  bool HungUp() override { return hungUp_; }
  void SetEventHandler(std::function<void()> onEvent) override { handler_ = std::move(onEvent); }
  void SetWatching(bool watching) override {
    watching_ = watching && device_;
    // Input, errors or a hang-up that came while nobody was watching still raise an event once
    // watching starts.
    if (watching_ && (hungUp_ || !device_->input_.empty() || device_->pendingErrors_)) Schedule();
  }
  void KeepName() override {
    if (device_) ++device_->NamesKept;
  }
  void Close() override {
    // Both the line's destructor and the device's may come here; the null device makes a second
    // call do nothing and count nothing.
    if (!device_) return;
    watching_ = false;
    device_->line_ = nullptr;
    ++device_->Closes;
    device_ = nullptr;
  }

  // Something happened on the line: raise a port event from the loop.
  void Schedule() {
    // Events are merged: three sends before the loop runs give one handler call, so a handler has
    // to read until the queue is empty.
    if (!watching_ || scheduled_) return;
    scheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    Backend().Post([this, alive] {
      // The posted call can outlive the line, so it tests the shared flag before it touches any
      // member.
      if (alive.expired() || !*alive.lock()) return;
      // Cleared before the handler runs, so that bytes arriving during the handler can post a
      // further event.
      scheduled_ = false;
      if (watching_ && handler_) handler_();
    });
  }
  void MarkHungUp() {
    hungUp_ = true;
    Schedule();
  }

 private:
  void Check() {
    if (!device_) throw EVaCommError("port closed");
    if (hungUp_) throw EVaCommError("device disconnected");
  }
  void Purge() {
    if (!device_) throw EVaCommError("port closed");
    // After a hang-up a purge returns quietly, unlike reads and writes, which raise.
    if (hungUp_) return;
    if (device_->PurgeFailures > 0) {
      --device_->PurgeFailures;
      throw EVaCommError("purge error");
    }
  }

  FakeDevice* device_;
  std::shared_ptr<bool> alive_;
  std::function<void()> handler_;
  bool watching_ = false;
  bool scheduled_ = false;
  bool hungUp_ = false;
};

FakeDevice::~FakeDevice() {
  if (line_) line_->Close();
}

void FakeDevice::Send(const std::vector<std::uint8_t>& bytes) {
  // A closed port receives nothing: what the controller sends is lost.
  if (!line_) return;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  line_->Schedule();
}

void FakeDevice::InjectLineErrors(int flags) {
  if (!line_) return;
  pendingErrors_ |= flags;
  line_->Schedule();
}

std::vector<std::uint8_t> FakeDevice::TakeWritten() {
  std::vector<std::uint8_t> out(written_.begin() + static_cast<std::ptrdiff_t>(taken_), written_.end());
  // The mark moves and the record stays whole: after 3 bytes taken and 2 more written, the next
  // call returns those 2 and Written() shows 5.
  taken_ = written_.size();
  return out;
}

void FakeDevice::HangUp() {
  input_.clear();
  if (line_) line_->MarkHungUp();
}

FakeSerialBus::FakeSerialBus() {
  SetSerialOpener([this](const AnsiString& name, const TSerialSettings& settings) -> std::unique_ptr<ISerialLine> {
    auto it = devices_.find(name);
    if (it == devices_.end()) throw EVaCommError("Cannot open " + name + ": no such device");
    FakeDevice& dev = *it->second;
    if (dev.OpenFails) throw EVaCommError("Cannot open " + name + ": device not ready");
    if (dev.line_) throw EVaCommError("Cannot open " + name + ": device in use");
    auto line = std::make_unique<FakeSerialLine>(dev);
    dev.line_ = line.get();
    // Each opening starts with an empty queue and no pending errors; leftovers of the previous
    // connection are dropped here, not at closing.
    dev.input_.clear();
    dev.pendingErrors_ = 0;
    ++dev.Opens;
    dev.LastSettings = settings;
    return line;
  });
}

// The opener holds a pointer to this bus, so it is removed before the devices go. Each device then
// closes its open line, which leaves the line without a device.
FakeSerialBus::~FakeSerialBus() { SetSerialOpener(nullptr); }

FakeDevice& FakeSerialBus::Device(const std::string& name) {
  auto& slot = devices_[name];
  if (!slot) slot = std::make_unique<FakeDevice>();
  return *slot;
}

}  // namespace testing_backend
