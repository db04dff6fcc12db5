#include "ui/messageUnit.h"

#include <algorithm>

#include "platform/Backend.h"
#include "platform/Resources.h"
#include "ui/Pictures.h"
#include "constants/constants.h"

TbreakForm* breakForm = nullptr;

namespace {

// The designed window and the margins the text keeps inside it.
constexpr int kDesignWidth = 240;
constexpr int kDesignHeight = 87;
constexpr int kTextLeft = 48;
constexpr int kTextTop = 9;
constexpr int kRightMargin = kDesignWidth - (48 + 159);   // right of the text
constexpr int kBottomMargin = kDesignHeight - (9 + 26);   // below the text: the button
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
constexpr int kButtonBottomGap = kDesignHeight - (55 + 25);
// The reason: its lines at most this wide, a blank line's height below the
// text.
constexpr int kReasonWidth = 320;
constexpr int kReasonGap = 8;
// At most this many lines of it, so that the alert and its button stay on
// the screen whatever the reason holds (a path can be thousands of letters
// long; standard error has it whole).
constexpr std::size_t kReasonLines = 14;

// `text` broken into lines of at most `width` pixels in `font`, between
// words; a word wider than that (a long path) is broken after a '/', '_'
// or '-' in it, or where it must.
AnsiString WrapToWidth(const TFont& font, const AnsiString& text, int width) {
  auto fits = [&](const AnsiString& line) { return Backend().MeasureText(font, line).cx <= width; };
  AnsiString out;
  AnsiString line;
  auto add = [&](const AnsiString& word) {
    const AnsiString joined = line.empty() ? word : line + " " + word;
    if (fits(joined) || line.empty()) {
      line = joined;
      return;
    }
    out += line + "\n";
    line = word;
  };
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of(" \n", at);
    if (end == AnsiString::npos) end = text.size();
    AnsiString word = text.substr(at, end - at);
    // A word too wide for a line of its own goes in pieces: the longest
    // start of it that fits (at least one letter), found by halving, since
    // a path can be thousands of letters long.
    while (!fits(word)) {
      std::size_t cut = 1;
      for (std::size_t tooLong = word.size(); cut + 1 < tooLong;) {
        const std::size_t mid = cut + (tooLong - cut) / 2;
        (fits(word.substr(0, mid)) ? cut : tooLong) = mid;
      }
      const std::size_t soft = word.find_last_of("/_-", cut - 1);
      if (soft != AnsiString::npos && soft > 0) cut = soft + 1;
      add(word.substr(0, cut));
      out += line + "\n";
      line.clear();
      word = word.substr(cut);
    }
    if (!word.empty()) add(word);
    if (end < text.size() && text[end] == '\n') {
      out += line + "\n";
      line.clear();
    }
    at = end + 1;
  }
  return out + line;
}

}  // namespace

TbreakForm::TbreakForm(TComponent* owner) : TForm(owner) {
  Caption = "Informacja";
  BorderStyle = TBorderStyle::bsToolWindow;
  BorderIcons = {true, false, false};
  Position = TPosition::poDesigned;
  Left = 309;
  Top = 234;
  ClientWidth = kDesignWidth;
  ClientHeight = kDesignHeight;
  Color = clBtnFace;
  Font = TFont{"MS Sans Serif", -11, false, false, clWindowText};
  KeyPreview = true;
  OnClose = TCloseEvent::Of<&TbreakForm::FormClose>(this);
  OnKeyDown = TKeyEvent::Of<&TbreakForm::FormKeyDown>(this);

  txtLabel = new TLabel(this);
  txtLabel->SetBounds(kTextLeft, kTextTop, 159, 26);
  txtLabel->Anchors = {true, true, true, true};
  txtLabel->Font = TFont{"MS Sans Serif", -11, true, false, clWindowText};
  txtLabel->Caption = "txtLabel";

  reasonLabel = new TLabel(this);
  reasonLabel->SetBounds(kTextLeft, kTextTop + 26 + kReasonGap, kReasonWidth, 13);
  reasonLabel->Font = Font;
  reasonLabel->Visible = false;

  Image = new TImage(this);
  Image->SetBounds(8, 8, 32, 32);
  Image->AutoSize = true;
  Image->Picture = std::string(AlertPictureXpm);

  yesBtn = new TButton(this);
  yesBtn->SetBounds(82, 55, kButtonWidth, kButtonHeight);
  yesBtn->Anchors = {false, false, false, true};
  yesBtn->Caption = "TAK";
  yesBtn->TabOrder = 0;
  yesBtn->OnClick = TNotifyEvent::Of<&TbreakForm::yesBtnClick>(this);
  ActiveControl = yesBtn;
}

void TbreakForm::SetMessage(const AnsiString& Text) {
  SetMessageAndButton(Text, LoadStr(constants::sYesCaption));
}

void TbreakForm::SetMessageAndButton(const AnsiString& Text, const AnsiString& ButtonCaption) {
  txtLabel->Caption = Text;
  yesBtn->Caption = ButtonCaption;
  SetReason("");
}

void TbreakForm::SetReason(const AnsiString& Reason) {
  AnsiString wrapped = WrapToWidth(reasonLabel->Font, Reason, kReasonWidth);
  std::size_t end = 0;
  for (std::size_t line = 0; line < kReasonLines && end != AnsiString::npos; ++line)
    end = wrapped.find('\n', end + (line > 0));
  if (end != AnsiString::npos) wrapped = wrapped.substr(0, end) + "\x85";  // "…" ends the last line shown
  reasonLabel->Caption = wrapped;
  reasonLabel->Visible = !Reason.empty();
  FitText();
}

// The label sizes itself to its text and breaks only at the text's own
// line breaks; the window grows (never below its designed size) so that a
// long link-error text is shown whole, with the button centred below it.
// A reason goes below the text, and the window grows for it too.
void TbreakForm::FitText() {
  int bottom = txtLabel->Top() + txtLabel->Height();
  int right = txtLabel->Right();
  if (reasonLabel->Visible) {
    reasonLabel->SetBounds(kTextLeft, bottom + kReasonGap, reasonLabel->Width(), reasonLabel->Height());
    bottom = reasonLabel->Top() + reasonLabel->Height();
    right = std::max(right, reasonLabel->Right());
  }
  int width = std::max(kDesignWidth, right + kRightMargin);
  int height = std::max(kDesignHeight, bottom + kBottomMargin);
  ClientWidth = width;
  ClientHeight = height;
  yesBtn->SetBounds((width - kButtonWidth) / 2, height - kButtonBottomGap - kButtonHeight, kButtonWidth,
                    kButtonHeight);
}

void TbreakForm::CloseByOperator() {
  ModalResult = mrYes;
  Hide();
  if (OnClosed) OnClosed(this);
}

void TbreakForm::yesBtnClick(TObject*) {
  if (OnYes) OnYes(this);
  CloseByOperator();
}

void TbreakForm::FormKeyDown(TObject*, Word& Key, TShiftState) {
  if (Key == VK_ESCAPE) CloseByOperator();
}

void TbreakForm::FormClose(TObject*, TCloseAction&) {
  if (ModalResult != mrYes && ModalResult != mrNo) CloseByOperator();
}
