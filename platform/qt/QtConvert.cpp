/*
 * Turns text, fonts, colours and key presses between our library's form and Qt's, with free
 * functions that keep no state. Text passes two steps: its line breaks are unified while it is
 * still single bytes, then code page 1250 becomes UTF-8 and a QString. A font's family goes
 * through the substitute table before the QFont is built. For a key press, VirtualKeyOf comes
 * first and its result is handed to ShiftStateOf, which needs the code to count a modifier key's
 * own press.
 */
#include "platform/qt/QtConvert.h"

#include <QKeyEvent>
#include <QPalette>

#include "platform/Encoding.h"

namespace qt_backend {

namespace {

// Two different break characters in a row count as one break, two equal ones as two. "a\r\n\nb"
// gives "a\n\nb": the "\r" takes the "\n" after it as its pair, and the second "\n", followed by
// "b", stands alone.
std::string NormaliseBreaks(const AnsiString& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      const char pair = c == '\n' ? '\r' : '\n';
      if (i + 1 < text.size() && text[i + 1] == pair) ++i;
      out.push_back('\n');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

QString ToQString(const AnsiString& text) {
  return QString::fromStdString(Cp1250ToUtf8(NormaliseBreaks(text)));
}

// The whole name is compared, without regard to case and to blanks around it, so "Arial Black" is
// not caught by "Arial". A family outside the table passes through as it is, and an empty name
// falls back to the sans serif.
QString SubstituteFamily(const AnsiString& family) {
  const QString name = QString::fromStdString(Cp1250ToUtf8(family)).trimmed();
  static const struct {
    const char* from;
    const char* to;
  } kSubstitutes[] = {
      {"MS Sans Serif", "Liberation Sans"}, {"Microsoft Sans Serif", "Liberation Sans"},
      {"MS Shell Dlg", "Liberation Sans"},  {"MS Shell Dlg 2", "Liberation Sans"},
      {"Arial", "Liberation Sans"},         {"Tahoma", "Liberation Sans"},
      {"Helvetica", "Liberation Sans"},     {"Times New Roman", "Liberation Serif"},
      {"MS Serif", "Liberation Serif"},     {"Courier New", "Liberation Mono"},
      {"Courier", "Liberation Mono"},
  };
  for (const auto& s : kSubstitutes) {
    if (name.compare(QLatin1String(s.from), Qt::CaseInsensitive) == 0) {
      return QLatin1String(s.to);
    }
  }
  return name.isEmpty() ? QStringLiteral("Liberation Sans") : name;
}

QFont ToQFont(const TFont& font) {
  QFont f;
  f.setFamilies({SubstituteFamily(font.Name)});
  f.setStyleHint(QFont::SansSerif);
  const int px = font.Height < 0 ? -font.Height : font.Height;
  // Qt takes only pixel sizes above zero, so a height of 0 becomes 11. The sign is dropped: -13
  // and 13 both give 13 pixels.
  f.setPixelSize(px > 0 ? px : 11);
  f.setBold(font.Bold);
  f.setItalic(font.Italic);
  f.setKerning(false);
  return f;
}

QColor ToQColor(TColor color, const QPalette& palette) {
  // With the top byte clear, the value itself holds the colour, red in the lowest byte: 0x00FF8000
  // gives red 0, green 128, blue 255. With a bit set up there, the low byte is an index of a
  // system colour instead.
  if ((color & 0xFF000000u) == 0) {
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF));
  }
  switch (color & 0xFFu) {
    case 5:  // window background
      return palette.color(QPalette::Base);
    case 8:  // window text
      return palette.color(QPalette::WindowText);
    case 13:  // highlight
      return palette.color(QPalette::Highlight);
    case 14:  // highlighted text
      return palette.color(QPalette::HighlightedText);
    case 16:  // button shadow
      return palette.color(QPalette::Dark);
    case 17:  // grey text
      // Taken from the disabled group, whichever state the palette is in at the moment; the other
      // cases use its current group.
      return palette.color(QPalette::Disabled, QPalette::Text);
    case 18:  // button text
      return palette.color(QPalette::ButtonText);
    case 20:  // button highlight
      return palette.color(QPalette::Light);
    case 23:  // tooltip text
      return palette.color(QPalette::ToolTipText);
    case 24:  // tooltip background
      return palette.color(QPalette::ToolTipBase);
    case 15:  // button face
    default:
      return palette.color(QPalette::Button);
  }
}

Word VirtualKeyOf(const QKeyEvent& event) {
  const int k = event.key();
  const bool keypad = event.modifiers().testFlag(Qt::KeypadModifier);
  if (k >= Qt::Key_A && k <= Qt::Key_Z) return static_cast<Word>(k);
  // The digits of the keypad have codes of their own: 5 on the main row stays 53, the character's
  // code, while 5 on the keypad becomes 96 + 5 = 101.
  if (k >= Qt::Key_0 && k <= Qt::Key_9) {
    return static_cast<Word>(keypad ? 96 + (k - Qt::Key_0) : k);
  }
  if (k >= Qt::Key_F1 && k <= Qt::Key_F24) return static_cast<Word>(VK_F1 + (k - Qt::Key_F1));
  switch (k) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as a key of its own. It gets Tab's code here, and the direction is left
    // to the shift state.
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Clear: return 12;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return VK_MENU;
    case Qt::Key_Pause: return 19;
    case Qt::Key_CapsLock: return VK_CAPITAL;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Print: return 44;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Delete: return 46;
    case Qt::Key_Meta: return 91;
    case Qt::Key_Menu: return 93;
    case Qt::Key_NumLock: return 144;
    case Qt::Key_ScrollLock: return 145;
    case Qt::Key_Asterisk: return keypad ? 106 : VK_OTHER;
    // Off the keypad, plus and equals share the code 187, so it does not tell which of the two
    // characters was typed.
    case Qt::Key_Plus: return keypad ? 107 : 187;
    case Qt::Key_Minus: return keypad ? 109 : 189;
    case Qt::Key_Period: return keypad ? 110 : 190;
    case Qt::Key_Slash: return keypad ? 111 : 191;
    case Qt::Key_Semicolon: return 186;
    case Qt::Key_Equal: return 187;
    case Qt::Key_Comma: return 188;
    case Qt::Key_QuoteLeft: return 192;
    case Qt::Key_BracketLeft: return 219;
    case Qt::Key_Backslash: return 220;
    case Qt::Key_BracketRight: return 221;
    case Qt::Key_Apostrophe: return 222;
    case Qt::Key_Less:
    case Qt::Key_Greater:
    case Qt::Key_Bar:
    case Qt::Key_brokenbar: return VK_OEM_102;
    // Polish letters typed with AltGr come as the letter's key.
    case 0x104: return 'A';
    case 0x106: return 'C';
    case 0x118: return 'E';
    case 0x141: return 'L';
    case 0x143: return 'N';
    case 0xD3: return 'O';
    case 0x15A: return 'S';
    case 0x179:
    case 0x17B: return 'Z';
    // Every other key press is a key press too, also one that Qt cannot
    // name (Key_unknown, or no key at all).
    default: return VK_OTHER;
  }
}

TShiftState ShiftStateOf(const QKeyEvent& event, Word key) {
  const Qt::KeyboardModifiers m = event.modifiers();
  TShiftState s;
  // A modifier counts as held during its own press, even if the event's modifiers do not list it
  // yet.
  s.Shift = m.testFlag(Qt::ShiftModifier) || key == VK_SHIFT;
  s.Ctrl = m.testFlag(Qt::ControlModifier) || key == VK_CONTROL;
  s.Alt = m.testFlag(Qt::AltModifier) || key == VK_MENU;
  if (m.testFlag(Qt::GroupSwitchModifier)) {  // AltGr, which is Ctrl+Alt
    s.Ctrl = true;
    s.Alt = true;
  }
  return s;
}

}  // namespace qt_backend
