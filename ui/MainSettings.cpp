// The settings file "params.rs": nine lines of decimal text in HomeDir,
// read once when the main window is first shown and written once when it
// is destroyed. The window shows no message: the defaults stand, or the
// old file stays.
//
// A save that fails at any point (no room, an I/O error, the process
// killed) leaves the previous settings whole, and a file the system would
// not let the operator write is left as it is (see WriteFileSafely). A
// file that is there but could not be read is not written over with the
// defaults at the end. Standard error says once why the file could not be
// read, and once why a save failed: the path, the reason and what the
// operator can do. A file made read-only is left alone without a word,
// also by root, as that is what it is for.
#include "platform/Diagnostics.h"
#include "platform/Files.h"
#include "platform/Messages.h"
#include "platform/SysUtils.h"
#include "ui/MainUnit.h"

std::string SettingsFileName = "params.rs";

std::int32_t Clamp(std::int32_t value, std::int32_t low, std::int32_t high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

namespace {

// A byte 26 (Ctrl-Z) ends the settings text as the real end of the file
// does.
constexpr int kEndOfText = 26;
// Nine lines of settings fit in far less; the rest of a larger file (or of
// one endless line) is never read.
constexpr std::size_t kSettingsReadLimit = 4096;

}  // namespace

void TmainForm::ReadSettingsLines(std::array<AnsiString, 9>& Lines) {
  for (AnsiString& line : Lines) line = "1";
  SettingsUnread = false;
  const std::string path = FileIn(HomeDir, SettingsFileName);
  TFileReader in;
  // A file that is there but cannot be read is kept from being written
  // over with the defaults at the end.
  auto unread = [&] {
    SettingsUnread = true;
    WriteDiagnostic(TMessage(N_("%1$s could not be read (%2$s): what was not read takes the defaults, and the "
                                "file is left as it is"),
                             {path, in.Why()})
                        .InUserLanguage());
    SettingsNotice = {N_("%1$s: %2$s. The settings of this run are not saved at the end, so that the file stays "
                         "as it is."),
                      {path, in.Why()}};
  };
  const TFileReader::TOpen opened = in.Open(path, kSettingsReadLimit);
  if (opened == TFileReader::TOpen::Missing) return;
  if (opened != TFileReader::TOpen::Opened) return unread();
  auto atEnd = [&in] {
    int c = in.Peek();
    return c < 0 || c == kEndOfText;
  };
  for (AnsiString& slot : Lines) {
    if (atEnd()) {
      if (in.Peek() == TFileReader::kError) unread();
      break;
    }
    // A line runs up to the next CR; the CR and one LF right after it are
    // taken with the line. A lone LF is part of the line's text.
    AnsiString line;
    while (!atEnd() && in.Peek() != '\r') line += static_cast<char>(in.Get());
    if (in.Peek() == TFileReader::kError) return unread();  // the line was not read whole
    if (in.Peek() == '\r') {
      in.Get();
      if (in.Peek() == '\n') in.Get();
    }
    slot = line;
  }
}

void TmainForm::LoadSettings() {
  std::array<AnsiString, 9> slots;
  ReadSettingsLines(slots);
  // A slot that is not a whole number counts as 1, then the line's range
  // applies.
  auto value = [&slots](size_t line, std::int32_t low, std::int32_t high) {
    return Clamp(StrToIntDef(slots[line - 1], 1), low, high);
  };
  RS232Service->SetPortName("COM" + IntToStr(value(1, 1, 8)));
  // Selected when the motor is identified.
  StepsLeft = value(2, 1, 150);
  ChosenPhotoCount = StepsLeft;
  SelectDirection(value(3, 0, 1) == 1 ? 1 : 0);
  cameraControlCBox->Checked = value(4, 0, 1) == 1;
  sharpnessCBox->Checked = value(5, 0, 1) == 1;
  SelectTurns(value(6, 0, 100));
  SelectPause(value(7, 0, 60));
  SelectPhotoTime(value(8, 0, 10));
  SelectSpeed(value(9, 1, 10));
  SelectComboText(portCBox, RS232Service->GetPortName());
}

void TmainForm::SaveSettings() {
  if (SettingsUnread) return;  // said when it was read
  try {
    // Line 1 is the digit of "COMn"; line 2 the selected photo count, or
    // while the list is empty (no motor identified, or an unknown one) the
    // count that stands for the operator's choice: a program started before
    // the turntable was switched on keeps the operator's count.
    const AnsiString port = RS232Service->GetPortName();
    const AnsiString lines[9] = {
        port.size() > 3 ? port.substr(3, 1) : AnsiString(),
        stepCntCBox->Items.Count() > 0 ? stepCntCBox->Text() : IntToStr(ChosenPhotoCount),
        IsRightward() ? "1" : "0",
        cameraControlCBox->Checked ? "1" : "0",
        sharpnessCBox->Checked ? "1" : "0",
        IntToStr(TurnCount()),
        IntToStr(PauseSeconds()),
        IntToStr(PhotoTime()),
        IntToStr(RotationSpeed()),
    };
    std::string text;
    for (const AnsiString& line : lines) text += line + "\r\n";
    const std::string path = FileIn(HomeDir, SettingsFileName);
    TSaveOutcome outcome;
    TSaveOptions options;
    // A save that has to wait for another program's does so with the
    // window gone from the screen, so that a closing window never looks
    // frozen.
    options.beforeWaiting = [this] {
      Hide();
      Update();
    };
    options.outcome = &outcome;
    WriteFileSafely(path, text, options);
    const TMessages failure = SaveFailureMessage(path, outcome);
    if (!failure.empty()) WriteDiagnostic(InUserLanguage(failure));
  } catch (...) {
    // A save that fails beyond the file (no memory left) ends the program
    // normally all the same.
  }
}

// Selections made here are made from code: no list raises its change
// event, so neither the port list's handler nor any other runs.

void TmainForm::SelectComboText(TComboBox* List, const AnsiString& Text) {
  int index = List->Items.IndexOf(Text);  // the first entry with this text
  if (index >= 0) List->ItemIndex = index;
}

void TmainForm::SelectDirection(std::int32_t Direction) {
  if (Direction == 0 || Direction == 1) directCBox->ItemIndex = Direction;
}

namespace {

// Selects the entry that shows `n`; a number missing from the list selects
// its first entry.
void SelectNumber(TComboBox* list, std::int32_t n) {
  list->ItemIndex = list->Items.IndexOf(IntToStr(n));
  if (list->ItemIndex < 0 && list->Items.Count() > 0) list->ItemIndex = 0;
}

}  // namespace

void TmainForm::SelectTurns(std::int32_t n) { SelectNumber(cycleCBox, n); }

void TmainForm::SelectPause(std::int32_t n) { SelectNumber(breakCBox, n); }

void TmainForm::SelectPhotoTime(std::int32_t n) { SelectNumber(delayCBox, n); }

void TmainForm::SelectSpeed(std::int32_t n) { SelectNumber(speedCBox, n); }
