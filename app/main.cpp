// The program entry: the link service first, then the four windows in
// order, the message loop, and the teardown in reverse order.
#include <cstdio>
#include <cstring>
#include <string>

#include "constants/constants.h"
#include "link/RSLib.h"
#include "platform/Forms.h"
#include "platform/Messages.h"
#include "platform/PortNames.h"
#include "platform/Resources.h"
#include "platform/SysUtils.h"
#include "platform/qt/QtBackend.h"
#include "ui/AboutUnit.h"
#include "ui/MainUnit.h"
#include "ui/helpUnit.h"
#include "ui/messageUnit.h"

namespace {

// What "rotokam --help" prints: what the program is, and where it keeps its
// files on this system.
std::string HelpText() {
  return "Usage: rotokam [--help | --version]\n"
         "\n"
         "ROTOKAM drives a motorised photo turntable through its controller on a\n"
         "serial line (RS-232): photo series with a countdown, single steps and\n"
         "continuous rotation, with control of the camera's shutter and focus.\n"
         "It takes no other arguments; its window is in Polish.\n"
         "\n"
         "Settings and help: ROTOKAM keeps its settings in params.rs and looks for\n"
         "its help (pomoc.txt, pomoc.rtf, pomoc.pdf) in the folder it is started\n"
         "in, now " + GetCurrentDir() + ". The desktop menu starts it in ~/ROTOKAM\n"
         "(see rotokam-launch).\n"
         "\n"
         "Ports: COM1 to COM8. An entry COMn in the port folder\n"
         "  " + PortFolder() + "\n"
         "a symbolic link to a serial device, always wins.\n" +
         WrapText(PortNameRule, 76) +
         "Names without an entry move as devices come and go, until a name has\n"
         "found the turntable. The names are worked out each time the port opens,\n"
         "and each opening says on standard error which device it opened and why.\n"
         "Opening a port pulses its DTR line, which resets some boards.\n"
         "When the alert says that there is no device or an unknown motor,\n"
         "\"rotokam-ports list\" is the first thing to look at: it shows every\n"
         "name, its device and why one cannot be opened. rotokam-sim plays a\n"
         "turntable controller without hardware.\n"
         "\n"
         "See rotokam(1).\n";
}

}  // namespace

int main(int argc, char** argv) {
  // The program takes no arguments, but answers the two questions every
  // program on this system answers, also where there is no display. Any
  // other argument is ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs("rotokam " ROTOKAM_VERSION "\n", stdout);
      return 0;
    }
  }

  auto* backend = new qt_backend::QtBackend(argv[0]);
  SetBackend(backend);
  // Standard error in the user's language (the toolkit has taken the
  // user's locale by now).
  FindMessageCatalogues();
  RegisterStringTable(constants::StringTable());

  // The link service exists, with its port closed, before any window.
  InitializeRSLib();

  auto* application = new TApplication();
  Application->Title = "ROTOKAM";
  Application->CreateForm(mainForm);
  Application->CreateForm(breakForm);
  Application->CreateForm(logoForm);
  Application->CreateForm(helpForm);
  Application->Run();

  // The windows go in reverse order of creation, the main window last (its
  // FormDestroy closes the port and writes the settings); then the link
  // service.
  Application->DestroyForms();
  delete application;
  FinalizeRSLib();

  SetBackend(nullptr);
  qt_backend::QtBackend::EndProcess(backend, 0);
}
