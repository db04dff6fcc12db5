// The driver's side of the serial-port component: the line settings, the
// line error flags and one opened device as a driver hands it to the
// component. The POSIX driver and the test backend's scripted devices
// implement it; the component (VaComm.h) uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Messages.h"
#include "platform/SysUtils.h"

class EVaCommError : public Exception {
 public:
  using Exception::Exception;
  EVaCommError(const AnsiString& message, TMessages reason) : Exception(message), Reason(std::move(reason)) {}
  // Why the port could not be used and what the operator can do, for the
  // window; empty where there is nothing to add to the alert.
  TMessages Reason;
};

enum TVaBaudrate { br110, br300, br600, br1200, br2400, br4800, br9600, br19200, br38400, br57600, br115200 };
enum TVaParity { paNone, paOdd, paEven, paMark, paSpace };
enum TVaDatabits { db4, db5, db6, db7, db8 };
enum TVaStopbits { sb1, sb15, sb2 };

// Line error flags as the error event reports them.
constexpr int CE_RXOVER = 0x0001;
constexpr int CE_OVERRUN = 0x0002;
constexpr int CE_RXPARITY = 0x0004;
constexpr int CE_FRAME = 0x0008;
constexpr int CE_BREAK = 0x0010;

struct TSerialSettings {
  TVaBaudrate Baudrate = br9600;
  TVaParity Parity = paNone;
  TVaDatabits Databits = db8;
  TVaStopbits Stopbits = sb1;
  bool ParityCheck = false;
  int ReadSize = 4096;
  int WriteSize = 2048;
};

// One opened device, as a driver gives it to the component. Every operation
// raises EVaCommError on a driver error; after a hang-up reads and writes
// raise and purges do nothing (there is nothing left to discard).
class ISerialLine {
 public:
  virtual ~ISerialLine() = default;
  // Bytes waiting in the input queue.
  virtual int InQueue() = 0;
  // Reads one byte without waiting: false when none is waiting.
  virtual bool Read(std::uint8_t& value) = 0;
  // Writes one byte, waiting at most `timeoutMs`: false when it did not go
  // out in time.
  virtual bool Write(std::uint8_t value, int timeoutMs) = 0;
  virtual void PurgeInput() = 0;
  virtual void PurgeOutput() = 0;
  // Line error flags (CE_...) that arrived since the last call.
  virtual int TakeLineErrors() = 0;
  // True once the device has gone (hang-up).
  virtual bool HungUp() = 0;
  // Calls `onEvent` on the user-interface thread while watching and input,
  // a line error or a hang-up is pending (level-triggered).
  virtual void SetEventHandler(std::function<void()> onEvent) = 0;
  virtual void SetWatching(bool watching) = 0;
  // The device answered as the turntable controller: the port name that
  // led to it stays with it from now on (see RecordPortName).
  virtual void KeepName() = 0;
  // Releases the device at once; the object itself may be destroyed later
  // (it may be closed from inside its own event callback).
  virtual void Close() = 0;
};

// Opens a device by the component's DeviceName; raises EVaCommError when it
// cannot be opened, is in use, or a setting cannot be applied.
using TSerialOpener =
    std::function<std::unique_ptr<ISerialLine>(const AnsiString& deviceName, const TSerialSettings& settings)>;
// Replaces the driver (tests install scripted lines); null restores the
// default driver over POSIX devices.
void SetSerialOpener(TSerialOpener opener);
