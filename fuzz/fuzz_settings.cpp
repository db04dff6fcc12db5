// libFuzzer target: the settings reader. Any bytes become "params.rs" in a
// scratch folder that serves as HomeDir; the main window (created with its
// companions on the test backend, as the program creates them) loads it.
//
// Whatever the file holds:
//  - every setting lands inside its range: the port "COM1" to "COM8", set
//    on the link and selected in the port list; the photo count 1 to 150;
//    the direction, turns, pause, photo time and speed each a selected
//    entry of their lists;
//  - no control's change handler runs;
//  - what the window then saves reads back to the same port, direction,
//    check boxes and list selections (the photo count is saved from the
//    photo-count list, which is empty until a motor is identified, so it
//    reads back as 1), whatever the controls showed before that load.
// A breach prints what was loaded and traps.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "link/RSLib.h"
#include "platform/Resources.h"
#include "platform/testing/TestBackend.h"
#include "ui/AboutUnit.h"
#include "ui/MainUnit.h"
#include "constants/constants.h"
#include "ui/helpUnit.h"
#include "ui/messageUnit.h"

namespace {

namespace fs = std::filesystem;

// The scratch folder, made once per process and removed at its end.
std::string& Scratch() {
  static std::string dir;
  return dir;
}

void RemoveScratch() {
  std::error_code ec;
  if (!Scratch().empty()) fs::remove_all(Scratch(), ec);
}

// What a load left in the window and the link.
struct Loaded {
  std::string port;  // the link's port name
  int portIndex;     // the entry selected in portCBox
  int photos;        // StepsLeft
  int direction, turns, pause, photoTime, speed;  // selected entries
  bool camera, focus;
  bool operator==(const Loaded&) const = default;
};

Loaded Shown(TmainForm& m) {
  return {RS232Service->GetPortName(), m.portCBox->ItemIndex, m.StepsLeft, m.directCBox->ItemIndex,
          m.cycleCBox->ItemIndex, m.breakCBox->ItemIndex, m.delayCBox->ItemIndex, m.speedCBox->ItemIndex,
          m.cameraControlCBox->Checked, m.sharpnessCBox->Checked};
}

void Print(const char* what, const Loaded& l) {
  std::fprintf(stderr, "  %s: port %s (entry %d), photos %d, direction %d, turns %d, pause %d, photo time %d, speed %d, camera %d, focus %d\n",
               what, l.port.c_str(), l.portIndex, l.photos, l.direction, l.turns, l.pause, l.photoTime, l.speed,
               l.camera, l.focus);
}

[[noreturn]] void Fail(const char* what, const Loaded& l) {
  std::fprintf(stderr, "fuzz_settings: %s\n", what);
  Print("loaded", l);
  __builtin_trap();
}

bool Selected(const TComboBox* list) { return list->ItemIndex >= 0 && list->ItemIndex < list->Items.Count(); }

// Every setting inside its range, and the port the same on the link and in
// the list.
void CheckRanges(TmainForm& m, const Loaded& l) {
  const std::string& p = l.port;
  if (p.size() != 4 || p.compare(0, 3, "COM") != 0 || p[3] < '1' || p[3] > '8') Fail("port name out of range", l);
  if (!Selected(m.portCBox) || m.portCBox->Text() != p) Fail("the port list does not show the link's port", l);
  if (l.photos < 1 || l.photos > 150) Fail("photo count out of range", l);
  if (l.direction != 0 && l.direction != 1) Fail("no direction selected", l);
  if (!Selected(m.cycleCBox)) Fail("no turns entry selected", l);
  if (!Selected(m.breakCBox)) Fail("no pause entry selected", l);
  if (!Selected(m.delayCBox)) Fail("no photo time entry selected", l);
  if (!Selected(m.speedCBox)) Fail("no speed entry selected", l);
}

// Moves every setting away from what a load would give, from code (which
// raises no change event), so that a load that forgot one would show.
void Scramble(TmainForm& m, unsigned seed) {
  RS232Service->SetPortName(seed & 1 ? "COM2" : "COM7");
  m.StepsLeft = seed & 2 ? -1 : 999;
  m.ChosenPhotoCount = seed & 2 ? 999 : -1;
  for (TComboBox* list : {m.portCBox, m.directCBox, m.cycleCBox, m.breakCBox, m.delayCBox, m.speedCBox})
    list->ItemIndex = (seed & 4) ? -1 : list->Items.Count() - 1;
  m.cameraControlCBox->Checked = (seed & 8) != 0;
  m.sharpnessCBox->Checked = (seed & 8) == 0;
}

// Loads the settings as the window's first show does, counting the change
// handlers that run meanwhile.
Loaded Load(TmainForm& m) {
  int handlers = 0;
  auto count = TNotifyEvent::Fn([&handlers](TObject*) { ++handlers; });
  for (TComboBox* list : {m.portCBox, m.stepCntCBox, m.directCBox, m.cycleCBox, m.breakCBox, m.delayCBox, m.speedCBox})
    list->OnChange = count;
  m.cameraControlCBox->OnClick = count;
  m.sharpnessCBox->OnClick = count;
  m.LoadSettings();
  const Loaded l = Shown(m);
  if (handlers != 0) Fail("a change handler ran while the settings were loaded", l);
  CheckRanges(m, l);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterStringTable(constants::StringTable());
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rotokam-fuzz-settings-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("fuzz_settings: mkdtemp");
    abort();
  }
  Scratch() = pattern;
  atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = Scratch() + "/params.rs";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  // A fresh program for each input: the link, then the four windows.
  testing_backend::TestApp app;
  InitializeRSLib();
  Application->CreateForm(mainForm);
  Application->CreateForm(breakForm);
  Application->CreateForm(logoForm);
  Application->CreateForm(helpForm);
  TmainForm& m = *mainForm;
  m.HomeDir = Scratch();
  RS232Service->SetPortName("COM2");  // the link's own default before loading

  const Loaded first = Load(m);

  // What the window saves reads back the same, whatever the controls
  // showed before.
  m.SaveSettings();
  Scramble(m, size == 0 ? 0u : data[size - 1]);
  const Loaded again = Load(m);
  // The photo-count list is empty (no motor identified): the count read
  // stands for the operator's choice and is saved in its place.
  const Loaded expected = first;
  if (!(again == expected)) {
    Print("first load", first);
    Fail("the saved settings read back differently", again);
  }

  // Closing the windows saves once more, into the scratch folder.
  Application->DestroyForms();
  mainForm = nullptr;
  breakForm = nullptr;
  logoForm = nullptr;
  helpForm = nullptr;
  FinalizeRSLib();
  return 0;
}
