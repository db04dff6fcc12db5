// Shows a main window laid out like the program's, with an alert window
// beside it, on the real display for a few seconds (or until closed), so
// that the Qt backend can be looked at and photographed.
//   qt_showcase [milliseconds]
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/qt/QtBackend.h"

namespace {

// Builds the picture as XPM text: a red disc with a white exclamation mark on a transparent
// ground. It serves both as the main window's icon and as the alert's image.
std::string Exclamation() {
  // The header promises 32 columns, 32 rows, 3 colours and 1 character per pixel; the rows below
  // must keep to that and use only the three characters declared.
  std::string xpm =
      "/* XPM */\nstatic char *mark[] = {\n\"32 32 3 1\",\n\"  c None\",\n\". c #FF0000\",\n"
      "\"w c #FFFFFF\",\n";
  for (int y = 0; y < 32; ++y) {
    std::string row(32, ' ');
    for (int x = 0; x < 32; ++x) {
      const int dx = x - 16, dy = y - 16;
      // The comparison is strict, so on the middle row dx runs from -14 to 14 and the disc covers
      // columns 2 to 30.
      if (dx * dx + dy * dy < 15 * 15) row[x] = '.';
      // Drawn after the disc so that white replaces red. Rows 20 to 22 stay red and part the
      // stroke from the dot.
      if (x >= 14 && x < 18 && ((y >= 6 && y < 20) || (y >= 23 && y < 27))) row[x] = 'w';
    }
    xpm += "\"" + row + "\"" + (y < 31 ? ",\n" : "\n");
  }
  return xpm + "};\n";
}

TLabel* Label(TForm* f, int l, int t, const AnsiString& text) {
  auto* c = new TLabel(f);
  c->SetBounds(l, t, 10, 13);
  c->Caption = text;
  return c;
}

// The lists share one column and width, so only the top varies. `index` counts from 0 into
// `items`: index 2 of 8, 12, 24, 48 selects 24.
TComboBox* List(TForm* f, int t, std::vector<AnsiString> items, int index, int tab) {
  auto* c = new TComboBox(f);
  c->SetBounds(168, t, 73, 21);
  c->Items.Assign(items);
  c->ItemIndex = index;
  c->TabOrder = tab;
  return c;
}

// Returns the button so that a caller can change it further, as the constructor does to disable
// Pauza and Stop.
TButton* Button(TForm* f, int t, const AnsiString& text, int tab) {
  auto* c = new TButton(f);
  c->SetBounds(336, t, 75, 25);
  c->Caption = text;
  c->TabOrder = tab;
  return c;
}

// Right-justified text ends at l + w, so labels of different length line up when those sums agree.
TLabel* Big(TForm* f, int l, int t, int w, int h, const char* font, int height, TColor color,
            const AnsiString& text) {
  auto* c = new TLabel(f);
  c->SetBounds(l, t, w, h);
  c->Alignment = TAlignment::taRightJustify;
  c->Font = TFont{font, height, true, false, color};
  c->Caption = text;
  return c;
}

// A still picture of the main window: the values are fixed and no control gets an event handler.
class ShowcaseMain : public TForm {
 public:
  explicit ShowcaseMain(TComponent* owner) : TForm(owner) {
    Caption = "ROTOKAM v3.1     silnik krokowy    SN:   1234";
    ClientWidth = 424;
    ClientHeight = 444;
    BorderStyle = TBorderStyle::bsSingle;
    Position = TPosition::poDesigned;
    Left = 40;
    Top = 40;
    Icon = Exclamation();
    auto* menu = new TMainMenu(this);
    for (const char* text : {"Info", "Pomoc"}) {
      auto* item = new TMenuItem(this);
      item->Caption = text;
      menu->Add(item);
    }
    Menu = menu;

    // Rows are 30 pixels apart. A list's top is 4 less than that of its label, for example 8
    // beside 12, so moving a row means changing both.
    Label(this, 16, 12, "Port:");
    Label(this, 16, 42, "Liczba zdj\xEA\xE6:");
    Label(this, 16, 72, "Liczba stopni na krok:");
    Label(this, 172, 72, "7.5");
    Label(this, 16, 162, "Czas zatrzymania:");
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the c would become part of \xEA.
    Label(this, 16, 192, "Czas na wykonanie zdj\xEA" "cia:");
    Label(this, 16, 222, "Kierunek obrotu:");
    Label(this, 16, 252, "Liczba obrot\xF3w:");
    Label(this, 16, 282, "Pr\xEA" "dko\x9C\xE6 obrotu:");

    // Tab positions 0 to 14 are shared out over all the controls: the check boxes have 2 and 3,
    // the buttons 8 to 13, and the last list comes after them with 14.
    List(this, 8, {"COM1", "COM2", "COM3", "COM4"}, 0, 0);
    List(this, 38, {"8", "12", "24", "48"}, 2, 1);
    List(this, 158, {"0", "1", "2", "3"}, 1, 4);
    List(this, 188, {"0", "1", "2", "3", "5", "10"}, 2, 5);
    List(this, 218, {"w lewo", "w prawo"}, 1, 6);
    List(this, 248, {"0", "1", "2", "3"}, 1, 7);
    List(this, 278, {"1", "2", "3", "4", "5"}, 4, 14);

    // The texts deduce to const char*, so both tuples have the same type and fit in one
    // initializer list.
    for (auto [top, text, checked, tab] :
         {std::tuple{102, "Sterowanie aparatem:", true, 2},
          std::tuple{132, "Sterowanie ostro\x9C" "ci\xB9:", false, 3}}) {
      auto* box = new TCheckBox(this);
      box->SetBounds(13, top, 171, 17);
      box->Caption = text;
      box->Checked = checked;
      box->TabOrder = tab;
    }

    Button(this, 8, "Test portu", 8);
    Button(this, 40, "Start", 9);
    Button(this, 72, "Krok", 10);
    Button(this, 104, "Pauza", 11)->Enabled = false;
    Button(this, 136, "Stop", 12)->Enabled = false;
    Button(this, 168, "Ci\xB9g\xB3" "a", 13);

    // This caption and the next both end at x = 297 (12 + 285 and 55 + 242).
    Big(this, 12, 314, 285, 37, "MS Sans Serif", -32, RGBColor(0, 128, 0), "Pozosta\xB3o krok\xF3w:");
    Big(this, 55, 386, 242, 37, "MS Sans Serif", -32, RGBColor(0, 0, 255), "Kolejny krok za:");
    Big(this, 378, 290, 36, 75, "Arial", -64, RGBColor(0, 128, 0), "150");
    Big(this, 378, 362, 36, 75, "Arial", -64, RGBColor(0, 0, 255), "7");
  }
};

class ShowcaseAlert : public TForm {
 public:
  explicit ShowcaseAlert(TComponent* owner) : TForm(owner) {
    Caption = "Informacja";
    ClientWidth = 240;
    ClientHeight = 87;
    BorderStyle = TBorderStyle::bsToolWindow;
    Position = TPosition::poDesigned;
    // The main window starts at 40 and its client area is 424 wide, so it reaches about 464; 520
    // keeps the alert clear of it.
    Left = 520;
    Top = 120;
    auto* image = new TImage(this);
    image->SetBounds(8, 8, 32, 32);
    image->Picture = Exclamation();
    auto* text = new TLabel(this);
    text->SetBounds(48, 9, 159, 26);
    text->Font = TFont{"MS Sans Serif", -11, true, false, clWindowText};
    text->Caption = "Przerwa w transmisji\n\rPrzerwa\xE6 czekanie?";
    auto* yes = new TButton(this);
    yes->SetBounds(82, 55, 75, 25);
    yes->Caption = "TAK";
    yes->TabOrder = 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int ms = argc > 1 ? std::atoi(argv[1]) : 5000;
  qt_backend::QtBackend backend(argv[0]);
  SetBackend(&backend);
  {
    // The inner block makes the timers and then the application go, in reverse order of
    // declaration, while the backend is still installed.
    TApplication app;
    ShowcaseMain* main = nullptr;
    ShowcaseAlert* alert = nullptr;
    app.CreateForm(main);
    app.CreateForm(alert);
    TTimer quit(nullptr);
    quit.Interval = static_cast<unsigned>(ms);
    quit.OnTimer = TNotifyEvent::Fn([&](TObject*) { app.Terminate(); });
    TTimer later(nullptr);
    later.Interval = 300u;
    // Disabling the timer first makes it fire once; otherwise Show would be called again every 300
    // ms.
    later.OnTimer = TNotifyEvent::Fn([&](TObject*) {
      later.Enabled = false;
      alert->Show();
    });
    app.Run();
  }
  SetBackend(nullptr);
  return 0;
}
