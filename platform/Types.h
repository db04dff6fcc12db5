// Basic types of our window library: 8-bit strings, the root object class,
// notifications (a routine and the object it is called on), key codes,
// modal results and colours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

// Every text inside the program is an 8-bit string in code page 1250.
// It is converted to Unicode only where it reaches the display.
using AnsiString = std::string;
using Byte = std::uint8_t;
using Word = std::uint16_t;

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// A notification: a routine together with the object it is called on, set by
// assignment. An unset notification does nothing when raised. Two
// notifications compare equal when they call the same method on the same
// object (or are both unset); a notification made from a free callable only
// equals its own copies.
template <typename... Args>
class TEvent {
 public:
  TEvent() = default;
  TEvent(std::nullptr_t) {}  // NOLINT: allows `OnYes = nullptr`

  template <auto Method, typename T>
  static TEvent Of(T* object) {
    TEvent e;
    e.fn_ = [object](Args... args) { (object->*Method)(std::forward<Args>(args)...); };
    e.data_ = object;
    e.code_ = &Tag<Method>::id;
    return e;
  }

  template <typename F>
  static TEvent Fn(F f) {
    TEvent e;
    e.fn_ = std::move(f);
    auto holder = std::make_shared<char>(0);
    e.data_ = holder.get();
    e.keep_ = std::move(holder);
    return e;
  }

  void operator()(Args... args) const {
    if (fn_) {
      // Copy first: the handler may replace this very notification.
      auto fn = fn_;
      fn(std::forward<Args>(args)...);
    }
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  bool operator==(const TEvent& other) const {
    return data_ == other.data_ && code_ == other.code_ &&
           static_cast<bool>(fn_) == static_cast<bool>(other.fn_);
  }
  const void* Data() const { return data_; }

 private:
  template <auto M>
  struct Tag {
    static constexpr char id = 0;
  };
  std::function<void(Args...)> fn_;
  const void* data_ = nullptr;
  const void* code_ = nullptr;
  std::shared_ptr<char> keep_;
};

using TNotifyEvent = TEvent<TObject*>;

// Shift state of a key press.
struct TShiftState {
  bool Shift = false;
  bool Alt = false;
  bool Ctrl = false;
  bool operator==(const TShiftState&) const = default;
};

// Virtual key codes used by the program and the backends.
enum : Word {
  VK_BACK = 8,
  VK_TAB = 9,
  VK_RETURN = 13,
  VK_SHIFT = 16,
  VK_CONTROL = 17,
  VK_MENU = 18,  // Alt
  VK_CAPITAL = 20,
  VK_ESCAPE = 27,
  VK_SPACE = 32,
  VK_LEFT = 37,
  VK_UP = 38,
  VK_RIGHT = 39,
  VK_DOWN = 40,
  VK_F1 = 112,
  VK_OEM_102 = 226,  // the key between left Shift and Z on ISO keyboards
  // A key with no code of its own: dead keys, letters of other alphabets,
  // keys the system cannot name. It is a key press all the same.
  VK_OTHER = 255,
};

using TKeyEvent = TEvent<TObject*, Word&, TShiftState>;

// Modal results.
using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;

// Colours: 0x00BBGGRR for plain colours, or one of the system colours below.
using TColor = std::uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clGreen = 0x008000;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clSystemColor = 0xFF000000;
constexpr TColor clBtnFace = clSystemColor | 15;
constexpr TColor clWindowText = clSystemColor | 8;
constexpr TColor clWindow = clSystemColor | 5;

inline constexpr TColor RGBColor(int r, int g, int b) {
  return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}

struct TSize {
  int cx = 0;
  int cy = 0;
};
