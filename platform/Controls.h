// Controls of our window library: plain objects that hold their state and
// raise their events. A backend mirrors the state onto the screen and feeds
// the operator's input back through the entry points in Input.h.
#pragma once

#include <string>
#include <vector>

#include "platform/Classes.h"

class TForm;

struct TFont {
  AnsiString Name = "MS Sans Serif";
  int Height = -11;  // negative: character height in pixels
  bool Bold = false;
  bool Italic = false;
  TColor Color = clWindowText;
  bool operator==(const TFont&) const = default;
};

enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

// Anchors: the sides of the parent a control keeps its distance to.
struct TAnchors {
  bool Left = true, Top = true, Right = false, Bottom = false;
  bool operator==(const TAnchors&) const = default;
};

class TControl : public TComponent {
 public:
  // The owner is the form the control is placed on.
  explicit TControl(TComponent* owner);

  TForm* ParentForm() const { return form_; }

  void SetBounds(int left, int top, int width, int height);
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Right() const { return left_ + width_; }

  TProp<AnsiString> Caption;
  TProp<bool> Enabled;
  TProp<bool> Visible;
  TProp<TFont> Font;
  TProp<TColor> Color;
  TProp<int> TabOrder;  // -1: not in the tab order
  TAnchors Anchors;
  TKeyEvent OnKeyDown;

  // True when the operator can use the control now: it and its window are
  // enabled and visible, and no other window is shown modally.
  bool CanUse() const;

  void PropertyChanged(TPropId id) override;

 protected:
  virtual void BoundsChanged() {}

 private:
  TForm* form_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

// Static text that sizes itself to its text (when AutoSize). A
// right-aligned label keeps its right edge and grows to the left.
class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* owner);
  TProp<TAlignment> Alignment;
  bool AutoSize = true;
  bool WordWrap = false;
  bool Transparent = false;
  void PropertyChanged(TPropId id) override;
  // Sizes the label to its text now.
  void AdjustBounds();
};

class TButton : public TControl {
 public:
  explicit TButton(TComponent* owner);
  TModalResult ModalResult = mrNone;
  bool Default = false;
  bool Cancel = false;
  TNotifyEvent OnClick;
  // Sets the window's modal result (when the button has one), then runs
  // OnClick.
  virtual void Click();
};

// A check box; with taLeftJustify the caption is on the left and the box at
// the right end of the control.
class TCheckBox : public TControl {
 public:
  explicit TCheckBox(TComponent* owner);
  TProp<bool> Checked;
  TAlignment Alignment = TAlignment::taLeftJustify;
  TNotifyEvent OnClick;
};

// A drop-down list that only lets the operator pick one of its entries.
// Only the operator's pick raises OnChange; a selection made from code never
// does.
class TComboBox : public TControl {
 public:
  explicit TComboBox(TComponent* owner);
  TStringList Items;
  TProp<int> ItemIndex;  // -1: nothing selected
  TNotifyEvent OnChange;
  // The text of the selected entry, or empty.
  AnsiString Text() const;
  void PropertyChanged(TPropId id) override;
};

enum class TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

class TMemo : public TControl {
 public:
  explicit TMemo(TComponent* owner);
  TStringList Lines;
  bool ReadOnly = false;
  bool WordWrap = true;
  TScrollStyle ScrollBars = TScrollStyle::ssNone;
  bool AlignTop = false;  // spans the width of its window along the top edge
};

// A picture, given as the text of an XPM image.
class TImage : public TControl {
 public:
  explicit TImage(TComponent* owner);
  TProp<std::string> Picture;
  bool AutoSize = false;
};

class TMenuItem : public TComponent {
 public:
  explicit TMenuItem(TComponent* owner);
  TProp<AnsiString> Caption;
  TProp<bool> Enabled;
  TNotifyEvent OnClick;
  void Click();
  void PropertyChanged(TPropId id) override;
};

// A menu bar whose items have no submenus.
class TMainMenu : public TComponent {
 public:
  explicit TMainMenu(TComponent* owner);
  std::vector<TMenuItem*> Items;
  void Add(TMenuItem* item) { Items.push_back(item); }
};
