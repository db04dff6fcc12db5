#include "link/RSLib.h"

#include "platform/Resources.h"
#include "constants/constants.h"

TRS232Service* RS232Service = nullptr;

namespace {

constexpr unsigned kReplyTimeoutMs = 6000;

bool IsMotionCommand(Byte code) {
  switch (code) {
    case cmdStepRight:
    case cmdSeriesStepRight:
    case cmdRotateRight:
    case cmdStepLeft:
    case cmdSeriesStepLeft:
    case cmdRotateLeft:
      return true;
    default:
      return false;
  }
}

}  // namespace

TRS232Service::TRS232Service() {
  // The port, configured in this order, with the controller's line settings.
  Port = new TVaComm(nullptr);
  Port->Parity = paOdd;
  Port->SetDeviceName("COM2");
  Port->Baudrate = br9600;
  Port->OnRxChar = TRxCharEvent::Of<&TRS232Service::HandleRxChar>(this);
  Port->Databits = db8;
  Port->Stopbits = sb1;
  Port->OnError = TCommErrorEvent::Of<&TRS232Service::HandleLineError>(this);
  Port->MonitorEvents = ceError | ceRxChar | ceTxEmpty;
  Port->ParityCheck = false;
  Port->WritePriority = tpIdle;
  Port->DirectWrite = true;

  Awaiting = 0;
  ReplyTimer = new TTimer(nullptr);
  ReplyTimer->Interval = kReplyTimeoutMs;
  ReplyTimer->Enabled = false;
  ReplyTimer->OnTimer = TNotifyEvent::Of<&TRS232Service::HandleTimeout>(this);
}

TRS232Service::~TRS232Service() {
  delete Port;  // closes the port if it is still open
  delete ReplyTimer;
}

void TRS232Service::Connect() {
  Awaiting = 0;
  TimedOut = false;
  if (!IsOpen) {
    Port->Open();
    try {
      Port->PurgeRead();
      Port->PurgeWrite();
    } catch (...) {
      // A port that cannot even be purged is not left open behind the
      // service's back: it would refuse every later opening.
      Port->Close();
      throw;
    }
  }
  IsOpen = true;
}

void TRS232Service::ClosePort() {
  ReplyTimer->Enabled = false;
  if (IsOpen) Port->Close();
  IsOpen = false;
}

// Always ends with the port closed, also when the purge fails (as it does
// when the device has gone): a port left open behind a failed purge would
// refuse every later opening and every change of port name. Every error is
// swallowed.
void TRS232Service::Disconnect() {
  try {
    PurgeBuffers();
  } catch (...) {
  }
  try {
    ClosePort();
  } catch (...) {
  }
  ReplyTimer->Enabled = false;
  IsOpen = false;
}

void TRS232Service::PurgeBuffers() {
  Port->PurgeRead();
  Port->PurgeWrite();
}

void TRS232Service::ArmTimeout(bool on) { ReplyTimer->Enabled = on; }

void TRS232Service::SendIdentify() {
  ArmTimeout(true);
  SendFrame(cmdIdentify, 0, 0);
}

void TRS232Service::SendSetup(int RotationSpeed, Byte PhotoTime, int CameraMode) {
  ArmTimeout(true);
  auto p1 = static_cast<Byte>((PhotoTime & 0x1F) | (((RotationSpeed - 1) * 16) & 0xFF));
  SendFrame(cmdSetup, p1, static_cast<Byte>(CameraMode & 7));
}

// A step command carries the step size low byte first.
void TRS232Service::SendStep(Byte Command, Word StepSize) {
  ArmTimeout(true);
  SendFrame(Command, static_cast<Byte>(StepSize & 0xFF), static_cast<Byte>(StepSize >> 8));
}

void TRS232Service::SendStepRight(Word StepSize) { SendStep(cmdStepRight, StepSize); }

void TRS232Service::SendStepLeft(Word StepSize) { SendStep(cmdStepLeft, StepSize); }

void TRS232Service::SendSeriesStepRight(Word StepSize) { SendStep(cmdSeriesStepRight, StepSize); }

void TRS232Service::SendSeriesStepLeft(Word StepSize) { SendStep(cmdSeriesStepLeft, StepSize); }

void TRS232Service::SendRotateRight(int TurnCount) {
  ArmTimeout(true);
  SendFrame(cmdRotateRight, static_cast<Byte>(TurnCount & 0xFF), 0);
}

void TRS232Service::SendRotateLeft(int TurnCount) {
  ArmTimeout(true);
  SendFrame(cmdRotateLeft, static_cast<Byte>(TurnCount & 0xFF), 0);
}

void TRS232Service::SendHalt() {
  ArmTimeout(true);
  SendFrame(cmdHalt, 0, 0);
}

// The reply is awaited before the first byte goes out. A byte that does not
// go out is not reported: the missing reply shows up as a timeout.
void TRS232Service::SendFrame(Byte Command, Byte p1, Byte p2) {
  TimedOut = false;
  ReplyCount = 0;
  Awaiting = Command;
  ReplyTimer->Enabled = true;
  WriteByte(Command);
  WriteByte(p1);
  WriteByte(p2);
}

AnsiString TRS232Service::GetPortName() const { return Port->DeviceName(); }

void TRS232Service::SetPortName(const AnsiString& Name) { Port->SetDeviceName(Name); }

bool TRS232Service::ReadByte(Byte& value) {
  try {
    return Port->ReadChar(value);
  } catch (const std::exception&) {
    PurgeBuffers();
    return false;
  }
}

bool TRS232Service::WriteByte(Byte value) {
  try {
    return Port->WriteChar(value);
  } catch (const std::exception&) {
    PurgeBuffers();
    return false;
  }
}

void TRS232Service::HandleRxChar(TObject*, std::int32_t Count) {
  if (!IsOpen) return;  // the bytes stay queued
  switch (Awaiting) {
    case 0:
      // Nothing awaited: manual moves are reported, anything else is stray.
      for (std::int32_t i = 0; i < Count; ++i) {
        Byte value;
        if (!ReadByte(value)) break;
        if (value == rpManualRight || value == rpManualLeft)
          HandleManualMove(value);
        else
          OnStrayByte(value);
      }
      break;
    case awExecuted:
      ReadExecutedAck(Count);
      break;
    case cmdIdentify:
      ReadIdentifyReply(Count);
      break;
    case cmdSetup:
    case cmdHalt:
      ReadReceivedAck(Count);
      break;
    default:
      if (IsMotionCommand(Awaiting)) {
        // The first byte after a motion command stands for its
        // acknowledgement, whatever it is; then the execution report is
        // due.
        ReadReceivedAck(Count);
        Awaiting = awExecuted;
      }
      break;
  }
}

// Collects bytes of the awaited reply; true once `Expected` bytes are in.
// The timeout runs again, in full, after each byte while more are due.
bool TRS232Service::CollectReply(std::int32_t Count, std::int32_t Expected) {
  if (Count <= 0) return false;
  for (std::int32_t i = 0; i < Count; ++i) {
    if (TimedOut) {
      OnResume(this);
      TimedOut = false;
    }
    ReplyTimer->Enabled = false;
    Byte value;
    if (!ReadByte(value)) {
      ReportError(6);
      // The acknowledgement or identification is still awaited, and so is
      // its timeout: a reply that never comes (the device has gone) is
      // reported as missing instead of being awaited for ever. The
      // execution report keeps having no time limit, also when it is
      // awaited next (after a motion command the failed read stands for
      // the acknowledgement), and nothing runs once nothing is awaited.
      if (IsOpen && (Awaiting == cmdIdentify || Awaiting == cmdSetup || Awaiting == cmdHalt))
        ReplyTimer->Enabled = true;
      PurgeBuffers();
      return false;
    }
    if (ReplyCount >= 0 && ReplyCount < static_cast<std::int32_t>(sizeof ReplyBuffer)) ReplyBuffer[ReplyCount] = value;
    ++ReplyCount;
    if (ReplyCount >= Expected) {
      ReplyCount = 0;
      return true;
    }
    ReplyTimer->Enabled = true;
  }
  return false;
}

void TRS232Service::ReadIdentifyReply(std::int32_t Count) {
  if (!CollectReply(Count, 3)) return;
  Awaiting = 0;
  auto serial = static_cast<Word>(ReplyBuffer[2] * 256 + ReplyBuffer[1]);
  // A controller that names its motor is the turntable: the port keeps its
  // name with that device, before the handler closes the port.
  switch (ReplyBuffer[0]) {
    case rpMotorDC:
      Port->KeepDeviceName();
      OnIdentified(mkDC, serial);
      break;
    case rpMotorStepper:
      Port->KeepDeviceName();
      OnIdentified(mkStepper, serial);
      break;
    default:
      OnIdentified(mkUnknown, 0);
      break;
  }
}

void TRS232Service::ReadAck(std::int32_t Count, Byte expected, const TReplyEvent& notify) {
  if (!CollectReply(Count, 1)) return;
  if (ReplyBuffer[0] == expected) {
    Awaiting = 0;
    notify();
  } else {
    ReportError(17);
  }
}

void TRS232Service::ReadReceivedAck(std::int32_t Count) { ReadAck(Count, rpReceived, OnReceived); }

void TRS232Service::ReadExecutedAck(std::int32_t Count) { ReadAck(Count, rpExecuted, OnExecuted); }

void TRS232Service::HandleManualMove(Byte Value) {
  Awaiting = 0;
  if (Value == rpManualRight)
    OnManualMove(true);
  else if (Value == rpManualLeft)
    OnManualMove(false);
}

void TRS232Service::HandleTimeout(TObject*) {
  ReplyTimer->Enabled = false;
  TimedOut = true;
  OnTimeout(this);
}

void TRS232Service::HandleLineError(TObject*, std::int32_t Errors) {
  // Only a framing error on its own is reported.
  if (Errors == CE_FRAME) ReportError(1);
}

void TRS232Service::ReportError(std::int32_t Code) { OnLinkError(Code); }

AnsiString ErrorText(std::int32_t Code) {
  using namespace constants;
  switch (Code) {
    case 1:
      return LoadStr(sErrFrame);
    case 2:
      return LoadStr(sErrPrinterPort);
    case 3:
      return LoadStr(sErrConnection);
    case 6:
      return LoadStr(sErrReadChar);
    case 7:
      return LoadStr(sErrReadErrorCount);
    case 12:
      return LoadStr(sErrWriteChar);
    case 15:
      return LoadStr(sErrReadReference);
    case 16:
      return LoadStr(sErrUnknownDirection);
    case 17:
      return LoadStr(sErrUnknownFunction);
    default:
      return LoadStr(sErrUnknown);
  }
}

void InitializeRSLib() {
  if (!RS232Service) RS232Service = new TRS232Service();
}

void FinalizeRSLib() {
  delete RS232Service;
  RS232Service = nullptr;
}
