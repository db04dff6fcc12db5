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
#include "platform/SerialLine.h"
#include "platform/SysUtils.h"

class ITimerPeer;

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
  // The device on the open port answered as the turntable controller: a
  // device name that the computer's order led to it stays with it from now
  // on. Nothing when closed.
  void KeepDeviceName();

 private:
  void HandleLineEvent();
  void ResumeWatching(bool progressed);
  // The next port event, from the loop, unless the port is closed or opened
  // anew by then.
  void PostLineEvent();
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
