// The program entry: the link service first, then the four windows in
// order, the message loop, and the teardown in reverse order.
#include "link/RSLib.h"
#include "platform/Forms.h"
#include "platform/Resources.h"
#include "platform/qt/QtBackend.h"
#include "ui/AboutUnit.h"
#include "ui/MainUnit.h"
#include "constants/constants.h"
#include "ui/helpUnit.h"
#include "ui/messageUnit.h"

int main(int argc, char** argv) {
  auto* backend = new qt_backend::QtBackend(argc, argv);
  SetBackend(backend);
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
  delete backend;
  return 0;
}
