// The About window: the maker's contact details and the version line, with
// a hidden text revealed by a sequence of five keys.
#pragma once

#include <cstdint>

#include "platform/Forms.h"

class TlogoForm : public TForm {
 public:
  explicit TlogoForm(TComponent* owner);

  TLabel* Label3;  // firm name
  TLabel* Label4;  // postal address, two lines
  TLabel* Label5;  // telephone
  TLabel* Label6;  // fax
  TLabel* Label9;  // web address
  TLabel* Label10; // e-mail address, heading and address
  TLabel* Label11; // mobile telephone
  TLabel* verLabel;
  TButton* Btn;
  std::int32_t KeyProgress = 0;

  void AfterConstruction() override;
  void FormShow(TObject* Sender);
  void FormKeyDown(TObject* Sender, Word& Key, TShiftState Shift);
  void RevealHiddenText();
};

extern TlogoForm* logoForm;
