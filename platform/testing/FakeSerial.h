// Scripted serial devices for tests on the test backend: the test plays the
// controller on the far side of the line. Install with FakeSerialBus; the
// component then opens these devices by name instead of POSIX devices.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/SerialLine.h"

namespace testing_backend {

class FakeSerialLine;

// One device on the far side of the line.
class FakeDevice {
 public:
  FakeDevice() = default;
  FakeDevice(const FakeDevice&) = delete;
  ~FakeDevice();
  // --- the controller's side ---
  // Bytes the controller sends; they reach the host's input queue and raise
  // a port event (when the host has the device open).
  void Send(const std::vector<std::uint8_t>& bytes);
  // A line error (CE_ flags) reported with the next port event.
  void InjectLineErrors(int flags);
  // Everything the host wrote since the last call.
  std::vector<std::uint8_t> TakeWritten();
  const std::vector<std::uint8_t>& Written() const { return written_; }
  // Called with each byte the host writes (a scripted controller).
  std::function<void(std::uint8_t)> OnHostByte;
  // The device disappears: the open line hangs up.
  void HangUp();

  // --- faults of the host's side ---
  bool OpenFails = false;     // the device cannot be opened
  int ReadFailures = 0;       // the next N reads raise
  int WriteFailures = 0;      // the next N writes raise
  int WriteTimeouts = 0;      // the next N writes time out (return false)
  int PurgeFailures = 0;      // the next N purges raise

  // --- what the host did ---
  bool IsOpen() const { return line_ != nullptr; }
  int Opens = 0;
  int Closes = 0;
  int InputPurges = 0;
  int OutputPurges = 0;
  int NamesKept = 0;  // KeepName while the device was open
  TSerialSettings LastSettings;
  std::size_t Queued() const { return input_.size(); }

 private:
  friend class FakeSerialLine;
  friend class FakeSerialBus;
  std::deque<std::uint8_t> input_;
  std::vector<std::uint8_t> written_;
  std::size_t taken_ = 0;
  int pendingErrors_ = 0;
  FakeSerialLine* line_ = nullptr;
};

// Makes the serial component open fake devices by name for its lifetime.
// A name with no device registered cannot be opened.
class FakeSerialBus {
 public:
  FakeSerialBus();
  ~FakeSerialBus();
  FakeDevice& Device(const std::string& name);  // created on first use
  bool Has(const std::string& name) const { return devices_.count(name) != 0; }

 private:
  std::map<std::string, std::unique_ptr<FakeDevice>> devices_;
};

}  // namespace testing_backend
