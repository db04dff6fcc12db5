// The About window: the maker's contact details, the version line, and a
// hidden text that a sequence of five keys shows in place of the version
// line. The contact details are placeholders of our own.
#include "ui/AboutUnit.h"

#include "platform/Resources.h"
#include "constants/constants.h"

TlogoForm* logoForm = nullptr;

namespace {

// Texts are code page 1250: \xF3 is "o" with an acute accent.
constexpr const char* kFirmName = "Fotowir s.c.";
constexpr const char* kPostalAddress = "30-123 Krak\xF3w\r\nul. Zielona 14";
constexpr const char* kTelephone = "tel. (12) 345 67 89";
constexpr const char* kFax = "fax (12) 345 67 90";
constexpr const char* kWebAddress = "www.example.com";
constexpr const char* kEmail = "e-mail:\r\nbiuro@example.com";
constexpr const char* kMobile = "tel. kom. 601 234 567";

// The hidden sequence, by key code; upper and lower case give the same code.
constexpr Word kSequence[5] = {'F', 'O', 'T', 'K', 'A'};

// Where each character of the hidden text comes from: a contact label, a
// position in its caption, and how far the character is raised in the code
// table. The text is kept nowhere else; it is built when the sequence is
// complete.
struct THiddenChar {
  TLabel* TlogoForm::*label;
  int position;
  int raise;
};
constexpr THiddenChar kHiddenText[19] = {
    {&TlogoForm::Label4, 19, 0},   // Z  (postal address)
    {&TlogoForm::Label3, 6, 0},    // r  (firm name)
    {&TlogoForm::Label4, 24, 1},   // o  (n raised by one)
    {&TlogoForm::Label6, 1, 1},    // b  (fax: a raised by one)
    {&TlogoForm::Label3, 5, 0},    // i
    {&TlogoForm::Label11, 6, 0},   // o  (mobile)
    {&TlogoForm::Label11, 7, 1},   // n  (m raised by one)
    {&TlogoForm::Label11, 1, 0},   // e
    {&TlogoForm::Label6, 3, 0},    // blank
    {&TlogoForm::Label3, 4, 0},    // w
    {&TlogoForm::Label4, 6, 0},    // blank
    {&TlogoForm::Label4, 7, 0},    // K
    {&TlogoForm::Label4, 8, 0},    // r
    {&TlogoForm::Label6, 1, 0},    // a
    {&TlogoForm::Label11, 5, 0},   // k
    {&TlogoForm::Label3, 3, 0},    // o
    {&TlogoForm::Label4, 12, 0},   // w
    {&TlogoForm::Label4, 20, 0},   // i
    {&TlogoForm::Label4, 21, 0},   // e
};

}  // namespace

TlogoForm::TlogoForm(TComponent* owner) : TForm(owner) {
  // A small tool window at its designed place; it sees every key first.
  BorderStyle = TBorderStyle::bsToolWindow;
  BorderIcons = {true, false, false};
  Position = TPosition::poDesigned;
  Left = 248;
  Top = 101;
  ClientWidth = 400;
  ClientHeight = 192;
  Color = clBtnFace;
  Font = TFont{"MS Sans Serif", -11, false, false, clWindowText};
  KeyPreview = true;
  OnKeyDown = TKeyEvent::Of<&TlogoForm::FormKeyDown>(this);
  OnShow = TNotifyEvent::Of<&TlogoForm::FormShow>(this);

  const TFont contact{"MS Sans Serif", -13, true, false, clWindowText};
  const TFont link{"MS Sans Serif", -13, true, false, clBlue};
  // Each label is placed at its designed size, then sizes itself to its text.
  auto label = [this](int left, int top, int width, int height, const TFont& font, const char* text) {
    auto* l = new TLabel(this);
    l->SetBounds(left, top, width, height);
    l->Font = font;
    l->Caption = text;
    return l;
  };
  Label3 = label(16, 8, 96, 20, TFont{"MS Sans Serif", -16, false, true, clWindowText}, kFirmName);
  Label4 = label(16, 40, 138, 32, contact, kPostalAddress);
  Label5 = label(16, 80, 128, 16, contact, kTelephone);
  Label6 = label(16, 104, 127, 16, contact, kFax);
  Label9 = label(189, 64, 176, 16, link, kWebAddress);
  Label9->Transparent = true;
  Label10 = label(203, 88, 139, 32, link, kEmail);
  Label11 = label(15, 128, 151, 16, contact, kMobile);
  verLabel = label(8, 168, 51, 13, Font, "");

  // The only control in the tab order: it always has the focus.
  Btn = new TButton(this);
  Btn->SetBounds(160, 160, 75, 25);
  Btn->Caption = "OK";
  Btn->ModalResult = mrOk;
  Btn->TabOrder = 0;
}

void TlogoForm::AfterConstruction() {
  TForm::AfterConstruction();
  Caption = LoadStr(constants::sAboutCaption);
}

// Each display starts the sequence afresh.
void TlogoForm::FormShow(TObject*) { KeyProgress = 0; }

// Every key press counts, the repeats of a held key included. Only the next
// key of the sequence moves on; any other key, a key of the sequence at the
// wrong point included, starts over at 0. The last key, pressed again after
// the reveal, shows the text again.
void TlogoForm::FormKeyDown(TObject*, Word& Key, TShiftState) {
  if (KeyProgress >= 0 && KeyProgress < 4 && Key == kSequence[KeyProgress]) {
    ++KeyProgress;
  } else if (KeyProgress == 4 && Key == kSequence[4]) {
    RevealHiddenText();
  } else {
    KeyProgress = 0;
  }
  if (Key == VK_ESCAPE) ModalResult = mrOk;
}

// Builds the hidden text from the contact captions and shows it in place of
// the version line. A contact text too short for its position raises
// std::out_of_range rather than reading past the caption.
void TlogoForm::RevealHiddenText() {
  AnsiString text;
  for (const THiddenChar& c : kHiddenText) {
    const AnsiString& caption = (this->*c.label)->Caption;
    text += static_cast<char>(caption.at(static_cast<size_t>(c.position)) + c.raise);
  }
  verLabel->Caption = text;
}
