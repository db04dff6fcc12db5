// Windows and controls on real widgets: places and sizes, texts, the
// operator's input reaching the program, and the program's state reaching
// the widgets.
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>

#include "platform/Input.h"
#include "tests/qt/QtFixture.h"

using qt_test::InkColumns;
using qt_test::Gui;
using qt_test::QtTest;

namespace {

// Bytes B3 and F3 are ł and ó in code page 1250. The tests compare the widget's text with a UTF-8
// literal, so a match also proves the conversion on the way to Qt.
const AnsiString kRemaining = "Pozosta\xB3o krok\xF3w:";  // code page 1250

// A form holding one control of each kind the tests exercise, with a two-item menu. Its literals
// are test data: the tests repeat the client size, the right edges of the labels, the number of
// combo entries and the initial check state, so a change here must be carried over there. The
// tests reach the controls through the plain pointers below, and each component is created with
// the form as its owner.
class SampleForm : public TForm {
 public:
  explicit SampleForm(TComponent* owner) : TForm(owner) {
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the b and a of "ba" would become part of the escape.
    Caption = "Pr\xF3" "ba okna";
    ClientWidth = 424;
    ClientHeight = 444;
    BorderStyle = TBorderStyle::bsSingle;
    Position = TPosition::poScreenCenter;
    Icon = qt_test::TestXpm();

    menu = new TMainMenu(this);
    info = new TMenuItem(this);
    info->Caption = "Info";
    help = new TMenuItem(this);
    help->Caption = "Pomoc";
    menu->Add(info);
    menu->Add(help);
    Menu = menu;

    label = new TLabel(this);
    label->SetBounds(16, 12, 22, 13);
    label->Caption = "Port:";

    big = new TLabel(this);
    // The right edge is 12 + 285 = 297, which the right-alignment test expects whatever width the
    // text gives the label.
    big->SetBounds(12, 314, 285, 37);
    big->Alignment = TAlignment::taRightJustify;
    // The negative height is a size in pixels: -32 arrives in the widget's font as a pixel size of
    // 32.
    big->Font = TFont{"MS Sans Serif", -32, true, false, clGreen};
    big->Caption = kRemaining;

    number = new TLabel(this);
    // The right edge is 378 + 36 = 414, the fixed point while the number grows to the left.
    number->SetBounds(378, 290, 36, 75);
    number->Alignment = TAlignment::taRightJustify;
    number->Font = TFont{"Arial", -64, true, false, clGreen};
    number->Caption = "0";

    combo = new TComboBox(this);
    combo->SetBounds(168, 8, 73, 21);
    // No entry is selected here, so the tests expect index -1 and an empty text at first, and five
    // entries in the list.
    combo->Items.Assign({"COM1", "COM2", "COM3", "COM4", "COM5"});
    combo->TabOrder = 0;

    box = new TCheckBox(this);
    box->SetBounds(13, 102, 171, 17);
    box->Caption = "Sterowanie aparatem:";
    box->Checked = true;
    box->TabOrder = 1;

    button = new TButton(this);
    button->SetBounds(336, 40, 75, 25);
    button->Caption = "Start";
    button->TabOrder = 2;

    memo = new TMemo(this);
    memo->SetBounds(16, 160, 300, 100);
    memo->ReadOnly = true;
    memo->ScrollBars = TScrollStyle::ssBoth;
    memo->Lines.Assign({"Pierwsza linia", "Druga \xB3\xB9" "ka"});
    memo->TabOrder = 3;

    image = new TImage(this);
    image->SetBounds(8, 400, 32, 32);
    image->Picture = qt_test::TestXpm();
  }
  TMainMenu* menu;
  TMenuItem *info, *help;
  TLabel *label, *big, *number;
  TComboBox* combo;
  TCheckBox* box;
  TButton* button;
  TMemo* memo;
  TImage* image;
};

// Shows a SampleForm before each test body. The base constructor has run by then, so `app` is
// there to create the form; CreateForm fills in `form`, and the short run of the loop lets the
// window be shown and laid out before anything is measured.
struct FormTest : QtTest {
  FormTest() {
    app->CreateForm(form);
    form->Show();
    RunFor(20);
  }
  // Gives the widget behind a control as a plain QWidget. Callers static_cast it to the Qt class
  // they expect, and nothing checks that cast, so it must agree with the class the backend creates
  // for that control.
  QWidget* W(const TControl& c) { return Gui().WidgetOf(c); }
  SampleForm* form = nullptr;
};

// Control positions count from the form's client area. The widgets are children of the client
// widget, so this rectangle compares directly with QWidget::geometry().
QRect CoreRect(const TControl& c) { return QRect(c.Left(), c.Top(), c.Width(), c.Height()); }

// Walks all controls of the form and compares parent, place, visibility and enabled state with the
// core. It returns void because ASSERT_NE needs that; a failed assertion leaves only this helper,
// and the calling test runs on.
void ExpectEveryWidgetAtItsPlace(SampleForm& form) {
  QWidget* client = Gui().ClientOf(form);
  for (TControl* c : form.Controls()) {
    QWidget* w = Gui().WidgetOf(*c);
    ASSERT_NE(w, nullptr) << c->Name;
    EXPECT_EQ(w->parentWidget(), client);
    EXPECT_EQ(w->geometry(), CoreRect(*c)) << w->metaObject()->className();
    // isVisibleTo asks whether the widget would show if the client area did, so the result depends
    // on the control's own flag and not on the state of the window.
    EXPECT_EQ(w->isVisibleTo(client), c->Visible.Get()) << w->metaObject()->className();
    EXPECT_EQ(w->isEnabled(), c->Enabled.Get()) << w->metaObject()->className();
  }
}

TEST_F(FormTest, WindowHoldsTheMenuBarAboveAClientAreaOfTheFormsSize) {
  QWidget* window = Gui().WindowOf(*form);
  QWidget* client = Gui().ClientOf(*form);
  QMenuBar* bar = Gui().MenuBarOf(*form);
  ASSERT_TRUE(window && client && bar);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Próba okna"));
  EXPECT_FALSE(window->windowIcon().isNull());

  EXPECT_EQ(client->size(), QSize(424, 444));
  EXPECT_GT(bar->height(), 10);
  EXPECT_EQ(bar->geometry(), QRect(0, 0, 424, bar->height()));
  EXPECT_EQ(client->pos(), QPoint(0, bar->height()));
  // The menu bar adds to the window's height and takes nothing from the client area: with a bar 22
  // pixels high, the window would be 424 x 466 and the client still 424 x 444.
  EXPECT_EQ(window->size(), QSize(424, bar->height() + 444));
  // Not resizable; the title bar of a main window.
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_TRUE(window->windowFlags() & ::Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(window->windowFlags() & ::Qt::WindowMaximizeButtonHint);
  // The window type is a value in the masked bits, not a single flag, so it has to be masked and
  // compared whole.
  EXPECT_FALSE((window->windowFlags() & ::Qt::WindowType_Mask) == ::Qt::Tool);
  // Centred on the screen.
  const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // The distance is the sum of the horizontal and vertical offsets; two pixels leave room for the
  // rounding of both centres to whole pixels.
  EXPECT_LE((window->frameGeometry().center() - screenCentre).manhattanLength(), 2);

  QStringList menuTexts;
  for (QAction* a : bar->actions()) menuTexts << a->text();
  EXPECT_EQ(menuTexts, QStringList({"Info", "Pomoc"}));
}

TEST_F(FormTest, EveryControlIsARealWidgetMirroringTheCore) {
  ExpectEveryWidgetAtItsPlace(*form);
  EXPECT_EQ(static_cast<QLabel*>(W(*form->big))->text(), QString::fromUtf8("Pozostało kroków:"));
  EXPECT_EQ(static_cast<QPushButton*>(W(*form->button))->text(), "Start");
  // This pointer, like `combo` below, is used again after the changes, so the test also requires
  // that the core updates the existing widgets and does not replace them.
  auto* memo = static_cast<QPlainTextEdit*>(W(*form->memo));
  EXPECT_EQ(memo->toPlainText(), QString::fromUtf8("Pierwsza linia\nDruga łąka"));
  EXPECT_TRUE(memo->isReadOnly());
  EXPECT_EQ(memo->verticalScrollBarPolicy(), ::Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo->horizontalScrollBarPolicy(), ::Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(static_cast<QLabel*>(W(*form->image))->pixmap().size(), QSize(32, 32));
  auto* combo = static_cast<QComboBox*>(W(*form->combo));
  EXPECT_EQ(combo->count(), 5);
  EXPECT_EQ(combo->currentIndex(), -1);
  EXPECT_EQ(combo->currentText(), "");

  // Every later change of the core reaches the widgets.
  form->button->SetBounds(300, 200, 90, 30);
  // The loop does not run between these assignments and the checks, so each setter has to reach
  // its widget before it returns.
  form->button->Caption = "Dalej";
  form->combo->Visible = false;
  form->box->Enabled = false;
  form->label->Caption = "Kierunek obrotu:";
  form->memo->Lines.Assign({"A", "B", "C"});
  form->combo->Items.Assign({"w lewo", "w prawo"});
  // Index 1 means "w prawo" only in the new list, so the entries are assigned first.
  form->combo->ItemIndex = 1;
  form->box->Checked = false;
  ExpectEveryWidgetAtItsPlace(*form);
  EXPECT_EQ(static_cast<QPushButton*>(W(*form->button))->text(), "Dalej");
  EXPECT_EQ(static_cast<QLabel*>(W(*form->label))->text(), "Kierunek obrotu:");
  EXPECT_EQ(memo->toPlainText(), "A\nB\nC");
  EXPECT_EQ(combo->currentText(), "w prawo");
  EXPECT_FALSE(static_cast<QCheckBox*>(W(*form->box))->isChecked());

  // A line break of any of the four kinds is one line on screen; the label
  // is as tall as its five lines need, as the label lays them out.
  form->label->Caption = "a\n\rb\r\nc\nd\re";
  auto* label = static_cast<QLabel*>(W(*form->label));
  EXPECT_EQ(label->text(), "a\nb\nc\nd\ne");
  // The first check ties the height to the label's own layout; the next sets a floor of five font
  // heights, which would catch a size hint that counted fewer lines.
  EXPECT_EQ(form->label->Height(), label->sizeHint().height());
  EXPECT_GE(form->label->Height(), 5 * QFontMetrics(label->font()).height());
}

TEST_F(FormTest, ToolWindowsAndDesignedPositions) {
  TForm* tool = nullptr;
  app->CreateForm(tool);
  tool->BorderStyle = TBorderStyle::bsToolWindow;
  tool->Position = TPosition::poDesigned;
  // Border style, position and size are set before Show, so the window first appears as a tool
  // window at its designed place.
  tool->ClientWidth = 240;
  tool->ClientHeight = 87;
  tool->Left = 309;
  tool->Top = 234;
  tool->Show();
  RunFor(20);
  QWidget* window = Gui().WindowOf(*tool);
  EXPECT_EQ((window->windowFlags() & ::Qt::WindowType_Mask), ::Qt::Tool);
  EXPECT_FALSE(window->windowFlags() & ::Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(window->windowFlags() & ::Qt::WindowCloseButtonHint);
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_EQ(Gui().ClientOf(*tool)->geometry(), QRect(0, 0, 240, 87));  // no menu bar
  // Left and Top place the outer frame, title bar included, hence frameGeometry and not geometry.
  EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(309, 234));
  tool->Left = 100;
  EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(100, 234));
  // Other changes leave a window the operator moved where it is.
  window->move(50, 60);
  tool->Caption = "Informacja";
  EXPECT_EQ(window->pos(), QPoint(50, 60));
}

// Every window other than the main window, the error box included, has the
// main window as its transient parent, shown modally or not.
TEST_F(FormTest, EveryOtherWindowBelongsToTheMainWindow) {
  // A widget has a window handle only once its native window exists; the fixture has already shown
  // the form, so this one is there.
  QWindow* mainHandle = Gui().WindowOf(*form)->windowHandle();
  ASSERT_NE(mainHandle, nullptr);
  EXPECT_EQ(mainHandle->transientParent(), nullptr);
  TForm* tool = nullptr;
  app->CreateForm(tool);
  tool->BorderStyle = TBorderStyle::bsToolWindow;
  tool->Show();
  RunFor(20);
  EXPECT_EQ(Gui().WindowOf(*tool)->windowHandle()->transientParent(), mainHandle);
  tool->Hide();

  TForm* dialog = nullptr;
  app->CreateForm(dialog);
  QWindow* dialogParent = nullptr;
  // The timer is set before ShowModal because that call does not return until the dialog ends. The
  // callback reads the parent while the dialog is up, then sets ModalResult to let ShowModal
  // return; the locals it captures by reference are still alive then.
  QTimer::singleShot(50, [&] {
    dialogParent = Gui().WindowOf(*dialog)->windowHandle()->transientParent();
    dialog->ModalResult = mrOk;
  });
  dialog->ShowModal();
  EXPECT_EQ(dialogParent, mainHandle);

  // Without the hook, ShowErrorBox opens a real QMessageBox and waits for it. The callback below
  // must find and reject that box, or the call would not come back; if it finds none, `boxParent`
  // stays null and the check fails.
  Gui().ErrorBoxHook = nullptr;
  QWindow* boxParent = nullptr;
  QTimer::singleShot(50, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        boxParent = box->windowHandle()->transientParent();
        box->reject();
      }
    }
  });
  Gui().ShowErrorBox("ROTOKAM", "Broken.");
  EXPECT_EQ(boxParent, mainHandle);
}

TEST_F(FormTest, LabelsUseTheSubstituteFontsAndColours) {
  QWidget* big = W(*form->big);
  // QFontInfo reports the font Qt actually matched, while QFont would only repeat the requested
  // family. The check therefore needs Liberation Sans to be installed.
  EXPECT_EQ(QFontInfo(big->font()).family(), "Liberation Sans");
  EXPECT_EQ(big->font().pixelSize(), 32);
  EXPECT_TRUE(big->font().bold());
  EXPECT_EQ(big->palette().color(QPalette::WindowText), QColor(0, 128, 0));
  EXPECT_FALSE(big->autoFillBackground());
  EXPECT_EQ(QFontInfo(W(*form->number)->font()).family(), "Liberation Sans");
  EXPECT_EQ(QFontInfo(W(*form->button)->font()).family(), "Liberation Sans");
  // SampleForm sets no font on the button, so 11 pixels is the default size a control gets.
  EXPECT_EQ(W(*form->button)->font().pixelSize(), 11);
}

TEST_F(FormTest, RightAlignedLabelKeepsItsRightEdgeAsItsTextGrows) {
  auto* number = static_cast<QLabel*>(W(*form->number));
  EXPECT_TRUE(number->alignment() & ::Qt::AlignRight);
  int lastWidth = 0;
  // Each text is wider than the one before, so the width must grow strictly while left + width
  // stays 414: a label 72 pixels wide would start at x = 342.
  for (const char* text : {"0", "60", "150", "1500"}) {
    form->number->Caption = text;
    EXPECT_EQ(number->geometry(), CoreRect(*form->number)) << text;
    EXPECT_EQ(number->geometry().left() + number->width(), 414) << text;
    EXPECT_GT(number->width(), lastWidth) << text;
    lastWidth = number->width();
    // The digits are drawn against the right edge.
    const std::vector<bool> ink = InkColumns(number->grab().toImage());
    // Ends as the rightmost column with ink, or -1 for a blank picture, which fails the check
    // below. The digits may stop up to seven blank columns short of the edge.
    int lastInk = -1;
    for (size_t x = 0; x < ink.size(); ++x) {
      if (ink[x]) lastInk = static_cast<int>(x);
    }
    EXPECT_GE(lastInk, number->width() - 8) << text;
  }
  // The caption ends at x = 297 whatever its text.
  EXPECT_EQ(W(*form->big)->geometry().right() + 1, 297);
}

// Update paints what waits to be painted before it returns, not when the
// loop next comes to it.
TEST_F(FormTest, UpdatePaintsAtOnce) {
  // Counts paint events on the widget it is installed on. The filter returns false so that each
  // event still reaches the widget and is really painted.
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  QWidget* number = W(*form->number);
  number->installEventFilter(&counter);
  // Lets paints left over from showing the form happen first; the counter is then cleared, so what
  // follows counts only the caption change.
  RunFor(50);
  counter.paints = 0;
  form->number->Caption = "7";
  EXPECT_EQ(counter.paints, 0) << "a change alone waits for the loop";
  form->Update();
  EXPECT_EQ(counter.paints, 1);
  form->Update();
  EXPECT_EQ(counter.paints, 1) << "nothing more to paint";
  number->removeEventFilter(&counter);
}

TEST_F(FormTest, CheckBoxHasItsCaptionOnTheLeftAndItsBoxAtTheRightEnd) {
  auto* box = static_cast<QCheckBox*>(W(*form->box));
  int clicks = 0;
  form->box->OnClick = TNotifyEvent::Fn([&](TObject*) { ++clicks; });

  const std::vector<bool> ink = InkColumns(box->grab().toImage());
  const int width = box->width();
  // One pass finds the first and last inked columns and the longest blank run after the first. Ink
  // in columns 0 to 2 and again in 6 gives first 0, last 6 and longestGap 3. Blanks after the last
  // ink count too, but the check on `last` leaves room for only two of them, so they cannot pass
  // for the gap of 20.
  int first = -1, last = -1, gap = 0, longestGap = 0;
  for (int x = 0; x < width; ++x) {
    if (ink[static_cast<size_t>(x)]) {
      if (first < 0) first = x;
      last = x;
      gap = 0;
    } else if (first >= 0) {
      longestGap = std::max(longestGap, ++gap);
    }
  }
  EXPECT_LE(first, 2) << "the caption starts at the left edge";
  EXPECT_GE(last, width - 3) << "the box ends at the right edge";
  EXPECT_GE(longestGap, 20) << "blank between the caption and the box";

  // Still a check box, with its text, for assistive technology.
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(box);
  ASSERT_NE(a11y, nullptr);
  EXPECT_EQ(a11y->role(), QAccessible::CheckBox);
  EXPECT_EQ(a11y->text(QAccessible::Name), "Sterowanie aparatem:");

  // A click on the box, and one on the caption, toggle it; each reaches the
  // program once.
  QTest::mouseClick(box, ::Qt::LeftButton, {}, QPoint(width - 6, box->height() / 2));
  // The form starts with the box checked, so the first click clears it and the second sets it
  // again.
  EXPECT_FALSE(form->box->Checked);
  EXPECT_FALSE(box->isChecked());
  QTest::mouseClick(box, ::Qt::LeftButton, {}, QPoint(10, box->height() / 2));
  EXPECT_TRUE(form->box->Checked);
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(clicks, 2);
  // Set from code: the widget follows, the program hears nothing.
  form->box->Checked = false;
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(clicks, 2);
  // A toggle the program refuses (the control is disabled in the core only)
  // leaves the widget as the core has it.
  form->box->Enabled = false;
  // Enables the widget behind the core's back; otherwise Qt itself would drop the click and the
  // core's refusal would not be tested. The widget flips first and must then be set back to the
  // core's unchecked state.
  box->setEnabled(true);
  box->click();
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(clicks, 2);
}

TEST_F(FormTest, OnlyTheOperatorsPickRaisesOnChange) {
  auto* combo = static_cast<QComboBox*>(W(*form->combo));
  int changes = 0;
  form->combo->OnChange = TNotifyEvent::Fn([&](TObject*) { ++changes; });

  form->combo->ItemIndex = 2;  // from code
  EXPECT_EQ(combo->currentIndex(), 2);
  // Replacing the list and selecting from code can make the Qt combo box signal a change of index;
  // none of that may count as a pick by the operator.
  form->combo->Items.Assign({"0", "1", "2", "3"});
  form->combo->ItemIndex = 3;
  EXPECT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->currentText(), "3");
  EXPECT_EQ(changes, 0);

  // One step up from index 3 gives 2, in the widget and in the core alike.
  QTest::keyClick(combo, ::Qt::Key_Up);  // the operator
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(form->combo->ItemIndex, 2);
  EXPECT_EQ(combo->currentIndex(), 2);

  // A list the program has disabled takes no pick, and the widget keeps the
  // core's entry.
  form->combo->Enabled = false;
  combo->setEnabled(true);
  // Without the refusal this key would move the entry from 2 to 3.
  QTest::keyClick(combo, ::Qt::Key_Down);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(form->combo->ItemIndex, 2);
  EXPECT_EQ(combo->currentIndex(), 2);
}

TEST_F(FormTest, ButtonClicksAndEnterReachOnClick) {
  auto* button = static_cast<QPushButton*>(W(*form->button));
  int clicks = 0;
  form->button->OnClick = TNotifyEvent::Fn([&](TObject*) { ++clicks; });
  QTest::mouseClick(button, ::Qt::LeftButton);
  EXPECT_EQ(clicks, 1);

  // Each row is a key with its modifiers and the number of clicks it must cause: Return, the
  // keypad's Enter and Space press the button once, while Return with Shift, Ctrl or Alt, and
  // Escape, do nothing.
  const struct {
    ::Qt::Key key;
    ::Qt::KeyboardModifiers modifiers;
    int clicks;
  } cases[] = {
      {::Qt::Key_Return, ::Qt::NoModifier, 1},  {::Qt::Key_Enter, ::Qt::KeypadModifier, 1},
      {::Qt::Key_Space, ::Qt::NoModifier, 1},   {::Qt::Key_Return, ::Qt::ShiftModifier, 0},
      {::Qt::Key_Return, ::Qt::ControlModifier, 0}, {::Qt::Key_Return, ::Qt::AltModifier, 0},
      {::Qt::Key_Escape, ::Qt::NoModifier, 0},
  };
  for (const auto& c : cases) {
    clicks = 0;
    QTest::keyClick(button, c.key, c.modifiers);
    EXPECT_EQ(clicks, c.clicks) << c.key << " " << c.modifiers.toInt();
  }

  // A key the program consumes gets no default handling.
  form->KeyPreview = true;
  // `key` is passed by reference, and setting it to 0 marks it as consumed. With KeyPreview on,
  // the form's handler gets the key although it was sent to the button.
  form->OnKeyDown = TKeyEvent::Fn([](TObject*, Word& key, TShiftState) {
    if (key == VK_RETURN || key == VK_SPACE) key = 0;
  });
  clicks = 0;
  QTest::keyClick(button, ::Qt::Key_Return);
  // Qt clicks a button on the release of Space, so consuming the press must also keep the release
  // that keyClick sends from having an effect.
  QTest::keyClick(button, ::Qt::Key_Space);
  EXPECT_EQ(clicks, 0);
}

TEST_F(FormTest, KeyPressesArriveAsVirtualKeys) {
  struct Seen {
    Word key;
    TShiftState shift;
  };
  std::vector<Seen> seen;
  form->KeyPreview = true;
  form->OnKeyDown = TKeyEvent::Fn([&](TObject*, Word& key, TShiftState shift) {
    seen.push_back({key, shift});
  });
  // Pairs a Qt key with the virtual key and shift state the handler must see. Letters arrive as
  // their capital whether Shift is held or not, and the function keys are consecutive, so F4 is
  // VK_F1 + 3. A modifier key pressed alone already counts as held, although the Qt event carries
  // no modifier.
  const struct {
    ::Qt::Key key;
    ::Qt::KeyboardModifiers modifiers;
    Word vk;
    TShiftState shift;
  } cases[] = {
      {::Qt::Key_Escape, ::Qt::NoModifier, VK_ESCAPE, {}},
      {::Qt::Key_A, ::Qt::NoModifier, 'A', {}},
      {::Qt::Key_Z, ::Qt::ShiftModifier, 'Z', {.Shift = true}},
      {::Qt::Key_7, ::Qt::NoModifier, '7', {}},
      {::Qt::Key_F1, ::Qt::NoModifier, VK_F1, {}},
      {::Qt::Key_F4, ::Qt::AltModifier, VK_F1 + 3, {.Alt = true}},
      {::Qt::Key_Left, ::Qt::ControlModifier, VK_LEFT, {.Ctrl = true}},
      {::Qt::Key_Down, ::Qt::NoModifier, VK_DOWN, {}},
      {::Qt::Key_Shift, ::Qt::NoModifier, VK_SHIFT, {.Shift = true}},
      {::Qt::Key_Control, ::Qt::NoModifier, VK_CONTROL, {.Ctrl = true}},
      {::Qt::Key_Alt, ::Qt::NoModifier, VK_MENU, {.Alt = true}},
      {::Qt::Key_Tab, ::Qt::NoModifier, VK_TAB, {}},
      {::Qt::Key_CapsLock, ::Qt::NoModifier, VK_CAPITAL, {}},
  };
  QWidget* memo = W(*form->memo);
  for (const auto& c : cases) {
    seen.clear();
    QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers);
    // sendEvent delivers the press directly, without a release and without regard to focus, and
    // returns when it has been handled. Exactly one entry must be there afterwards; the ASSERT
    // also guards the access to seen[0].
    QApplication::sendEvent(memo, &press);
    ASSERT_EQ(seen.size(), 1u) << c.key;
    EXPECT_EQ(seen[0].key, c.vk) << c.key;
    EXPECT_EQ(seen[0].shift, c.shift) << c.key;
  }
  // The focused control is the one whose widget got the key; the letter's
  // case does not matter.
  form->KeyPreview = false;
  std::vector<Word> atButton;
  form->button->OnKeyDown = TKeyEvent::Fn([&](TObject*, Word& key, TShiftState) {
    atButton.push_back(key);
  });
  QTest::keyClicks(W(*form->button), "aA");
  EXPECT_EQ(atButton, (std::vector<Word>{'A', 'A'}));
}

TEST_F(FormTest, TabOrderFollowsTheCore) {
  QWidget* combo = W(*form->combo);
  QWidget* box = W(*form->box);
  QWidget* button = W(*form->button);
  QWidget* memo = W(*form->memo);
  form->combo->TabOrder = 2;  // now: box, button, combo, memo
  form->button->TabOrder = 1;
  form->box->TabOrder = 0;
  // Steps through Qt's focus chain past widgets that take no focus, such as the labels. The chain
  // is a ring, so the loop ends as long as one widget in it, possibly `w` itself, can take focus.
  auto nextFocusable = [](QWidget* w) {
    do w = w->nextInFocusChain();
    while (w->focusPolicy() == ::Qt::NoFocus);
    return w;
  };
  EXPECT_EQ(nextFocusable(box), button);
  EXPECT_EQ(nextFocusable(button), combo);
  EXPECT_EQ(nextFocusable(combo), memo);
  // A TabOrder of -1 takes the control out of the tab sequence, which shows in Qt as a widget
  // without a focus policy.
  form->memo->TabOrder = -1;
  EXPECT_EQ(memo->focusPolicy(), ::Qt::NoFocus);
  EXPECT_EQ(box->focusPolicy(), ::Qt::StrongFocus);
  EXPECT_EQ(W(*form->label)->focusPolicy(), ::Qt::NoFocus);
}

TEST_F(FormTest, MenuItemsRunTheirHandlers) {
  QMenuBar* bar = Gui().MenuBarOf(*form);
  int infos = 0, helps = 0;
  form->info->OnClick = TNotifyEvent::Fn([&](TObject*) { ++infos; });
  form->help->OnClick = TNotifyEvent::Fn([&](TObject*) { ++helps; });
  // The second item is triggered through its action, the first by a real click at its place in the
  // bar, so both routes to a handler are covered.
  bar->actions()[1]->trigger();
  EXPECT_EQ(helps, 1);
  EXPECT_EQ(infos, 0);
  QTest::mouseClick(bar, ::Qt::LeftButton, {}, bar->actionGeometry(bar->actions()[0]).center());
  EXPECT_EQ(infos, 1);

  form->info->Enabled = false;
  form->help->Caption = "Pomoc i dokumenty";
  EXPECT_FALSE(bar->actions()[0]->isEnabled());
  EXPECT_EQ(bar->actions()[1]->text(), "Pomoc i dokumenty");
  // The longer caption may lay the bar out anew; the client area must still begin right below it.
  EXPECT_EQ(Gui().ClientOf(*form)->y(), bar->height());
}

}  // namespace
