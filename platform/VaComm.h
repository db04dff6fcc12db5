// The serial-port component: opens a device with the line settings, reads
// and writes single bytes, purges the driver's queues and raises the
// received-characters and line-error events on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

class ITimerPeer;

class EVaCommError : public Exception {
 public:
  using Exception::Exception;
};

enum TVaBaudrate { br110, br300, br600, br1200, br2400, br4800, br9600, br19200, br38400, br57600, br115200 };
enum TVaParity { paNone, paOdd, paEven, paMark, paSpace };
enum TVaDatabits { db4, db5, db6, db7, db8 };
enum TVaStopbits { sb1, sb15, sb2 };
enum TVaWritePriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Port events that can be monitored.
enum TVaCommEvent : unsigned {
  ceBreak = 1u << 0,
  ceCts = 1u << 1,
  ceDsr = 1u << 2,
  ceError = 1u << 3,
  ceRing = 1u << 4,
  ceRlsd = 1u << 5,
  ceRxChar = 1u << 6,
  ceRxFlag = 1u << 7,
  ceTxEmpty = 1u << 8,
  cePErr = 1u << 9,
};
using TVaCommEvents = unsigned;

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

using TRxCharEvent = TEvent<TObject*, int>;
using TCommErrorEvent = TEvent<TObject*, int>;

class TVaComm : public TComponent {
 public:
  explicit TVaComm(TComponent* owner);
  ~TVaComm() override;

  // The device name: "COM1" to "COM8" name a port (see PortNames.h); any
  // other text is a device path. Setting it raises while the port is open.
  const AnsiString& DeviceName() const { return deviceName_; }
  void SetDeviceName(const AnsiString& name);

  TVaBaudrate Baudrate = br9600;
  TVaParity Parity = paNone;
  TVaDatabits Databits = db8;
  TVaStopbits Stopbits = sb1;
  bool ParityCheck = true;
  TVaCommEvents MonitorEvents = ceBreak | ceCts | ceDsr | ceError | ceRing | ceRlsd | ceRxChar | ceRxFlag | ceTxEmpty;
  TVaWritePriority WritePriority = tpNormal;
  bool DirectWrite = false;
  int ReadSize = 4096;
  int WriteSize = 2048;
  int ReadTimeout = 1000;  // ms of waiting for a write to complete

  // Raised with the number of bytes waiting, only when above 0. When the
  // device has gone, raised once more with 1: the read then fails.
  TRxCharEvent OnRxChar;
  // Raised with the line error flags, only when not 0; after OnRxChar of the
  // same port event.
  TCommErrorEvent OnError;

  // Raises EVaCommError when the device cannot be opened (the port stays
  // closed) and when the port is already open.
  void Open();
  // Closes the device; nothing when closed. Callable from inside the
  // component's own event handlers.
  void Close();
  bool Active() const { return line_ != nullptr; }

  void PurgeRead();
  void PurgeWrite();
  // True when the byte was written within ReadTimeout ms; false when not or
  // when the port is closed. Raises on a driver write error.
  bool WriteChar(std::uint8_t value);
  // Returns at once: true with the byte when one was waiting; false when
  // none was or when the port is closed. Raises on a driver read error.
  bool ReadChar(std::uint8_t& value);
  // Bytes waiting; 0 when closed.
  int ReadBufUsed();

 private:
  void HandleLineEvent();
  void ResumeWatching(bool progressed);
  void StallCheck();

  AnsiString deviceName_ = "COM1";
  std::unique_ptr<ISerialLine> line_;
  std::vector<std::unique_ptr<ISerialLine>> closedLines_;
  std::unique_ptr<ITimerPeer> stallTimer_;
  int stalledCount_ = 0;
  int taken_ = 0;  // bytes read by the handlers of the running port event
  bool dispatching_ = false;
  bool deferred_ = false;
  bool goneOffered_ = false;  // the hang-up was offered to the handlers
  unsigned generation_ = 0;
};
