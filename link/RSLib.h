// The link to the turntable controller: its protocol codes and the service
// that speaks the protocol over the serial port.
#pragma once

#include <cstdint>

#include "platform/ExtCtrls.h"
#include "platform/VaComm.h"

// Commands of the host: three-byte frames (code, p1, p2).
constexpr Byte cmdIdentify = 0x4A;
constexpr Byte cmdSetup = 0x4C;
constexpr Byte cmdHalt = 0x33;
constexpr Byte cmdStepRight = 0x81;
constexpr Byte cmdSeriesStepRight = 0x83;
constexpr Byte cmdRotateRight = 0x85;
constexpr Byte cmdStepLeft = 0xC1;
constexpr Byte cmdSeriesStepLeft = 0xC3;
constexpr Byte cmdRotateLeft = 0xC5;

// Replies of the controller: one byte, or three for the identification.
constexpr Byte rpReceived = 0xE4;
constexpr Byte rpExecuted = 0xE6;
constexpr Byte rpManualRight = 0xE0;
constexpr Byte rpManualLeft = 0xE1;
constexpr Byte rpMotorDC = 0xC1;
constexpr Byte rpMotorStepper = 0xC2;

// The value of Awaiting while the execution report of a motion is due.
constexpr Byte awExecuted = 1;

// The kind of motor the controller drives.
enum TMotorKind : Byte { mkDC = 0, mkStepper = 1, mkUnknown = 2 };

using TLinkErrorEvent = TEvent<std::int32_t>;
using TStrayByteEvent = TEvent<Byte>;
using TIdentifiedEvent = TEvent<TMotorKind, Word>;
using TReplyEvent = TEvent<>;
using TManualMoveEvent = TEvent<bool>;

// The host side of the controller protocol: opens and closes the port,
// sends the commands, collects and checks the replies, and reports what
// happened through its notifications. It never resends anything.
class TRS232Service : public TObject {
 public:
  TRS232Service();
  ~TRS232Service() override;

  // The reply timeout: runs only while a byte of an awaited acknowledgement
  // or identification reply is due.
  TTimer* ReplyTimer = nullptr;
  std::int32_t ReplyCount = 0;  // bytes of the awaited reply collected so far
  bool TimedOut = false;        // the timeout was reported; no reply byte taken since
  bool IsOpen = false;
  // What is awaited: 0 nothing; awExecuted the execution report; a command
  // code the reply to that command.
  Byte Awaiting = 0;
  Byte ReplyBuffer[1024] = {};
  TVaComm* Port = nullptr;

  TNotifyEvent OnTimeout;
  TNotifyEvent OnResume;
  TLinkErrorEvent OnLinkError;
  TStrayByteEvent OnStrayByte;
  TIdentifiedEvent OnIdentified;
  TReplyEvent OnReceived;
  TReplyEvent OnExecuted;
  TManualMoveEvent OnManualMove;

  // Opens the port (when not open) and forgets any awaited reply. An
  // exception of a port that cannot be opened passes to the caller.
  void Connect();
  void ClosePort();
  // Purges and closes; swallows every exception.
  void Disconnect();
  void PurgeBuffers();
  void ArmTimeout(bool on);

  void SendIdentify();
  void SendSetup(int RotationSpeed, Byte PhotoTime, int CameraMode);
  void SendStepRight(Word StepSize);
  void SendStepLeft(Word StepSize);
  void SendSeriesStepRight(Word StepSize);
  void SendSeriesStepLeft(Word StepSize);
  void SendRotateRight(int TurnCount);
  void SendRotateLeft(int TurnCount);
  void SendHalt();
  void SendFrame(Byte Command, Byte p1, Byte p2);

  AnsiString GetPortName() const;
  void SetPortName(const AnsiString& Name);

  bool ReadByte(Byte& value);
  bool WriteByte(Byte value);

  void HandleRxChar(TObject* Sender, std::int32_t Count);
  void HandleTimeout(TObject* Sender);
  void HandleLineError(TObject* Sender, std::int32_t Errors);

 private:
  void SendStep(Byte Command, Word StepSize);
  bool CollectReply(std::int32_t Count, std::int32_t Expected);
  void ReadIdentifyReply(std::int32_t Count);
  void ReadReceivedAck(std::int32_t Count);
  void ReadExecutedAck(std::int32_t Count);
  void ReadAck(std::int32_t Count, Byte expected, const TReplyEvent& notify);
  void HandleManualMove(Byte Value);
  void ReportError(std::int32_t Code);
};

// The text of a link error code, for the alerts.
AnsiString ErrorText(std::int32_t Code);

// The program's single link service: created before any window, destroyed
// after the last one.
extern TRS232Service* RS232Service;
void InitializeRSLib();
void FinalizeRSLib();
