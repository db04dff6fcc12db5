#include "ui/messageUnit.h"

#include <algorithm>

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
  FitText();
}

// The label sizes itself to its text and breaks only at the text's own
// line breaks; the window grows (never below its designed size) so that a
// long link-error text is shown whole, with the button centred below it.
void TbreakForm::FitText() {
  int width = std::max(kDesignWidth, txtLabel->Right() + kRightMargin);
  int height = std::max(kDesignHeight, txtLabel->Top() + txtLabel->Height() + kBottomMargin);
  ClientWidth = width;
  ClientHeight = height;
  yesBtn->SetBounds((width - kButtonWidth) / 2, height - kButtonBottomGap - kButtonHeight, kButtonWidth,
                    kButtonHeight);
}

void TbreakForm::yesBtnClick(TObject*) {
  if (OnYes) OnYes(this);
  ModalResult = mrYes;
  Hide();
}

void TbreakForm::FormKeyDown(TObject*, Word& Key, TShiftState) {
  if (Key == VK_ESCAPE) {
    ModalResult = mrYes;
    Hide();
  }
}

void TbreakForm::FormClose(TObject*, TCloseAction&) {
  if (ModalResult != mrYes && ModalResult != mrNo) {
    ModalResult = mrYes;
    Hide();
  }
}
