// The help window: shows the plain-text help document.
#pragma once

#include "platform/Forms.h"

class ThelpForm : public TForm {
 public:
  explicit ThelpForm(TComponent* owner);

  TMemo* helpMemo;
  TButton* okBtn;

  void AfterConstruction() override;
  void okBtnKeyDown(TObject* Sender, Word& Key, TShiftState Shift);
};

extern ThelpForm* helpForm;
