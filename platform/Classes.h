// Components with an owner, string lists and observed properties.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/Types.h"

// What changed in a component; a backend mirrors the change onto the screen.
enum class TPropId {
  Caption,
  Enabled,
  Visible,
  Bounds,
  Font,
  Color,
  Items,
  ItemIndex,
  Checked,
  Lines,
  Alignment,
  Picture,
  Interval,
  TabOrder,
  Focus,
};

// A component is owned by another component, which destroys it: the owner
// destroys its components in the reverse order of their creation.
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;

  TComponent* Owner() const { return owner_; }
  const std::vector<TComponent*>& Components() const { return components_; }

  // Called by a property when its value changed.
  virtual void PropertyChanged(TPropId) {}

  AnsiString Name;

 protected:
  // Destroys every owned component, the last created first.
  void DestroyComponents();

 private:
  void Insert(TComponent* c) { components_.push_back(c); }
  void Remove(TComponent* c);

  TComponent* owner_;
  std::vector<TComponent*> components_;
};

// A value held by a component; assigning a different value tells the
// component, which passes the change on (to the screen, to a timer, ...).
// Assigning the value it already holds changes nothing.
template <typename T>
class TProp {
 public:
  TProp(TComponent* owner, TPropId id, T initial = T{})
      : owner_(owner), id_(id), value_(std::move(initial)) {}
  TProp(const TProp&) = delete;

  TProp& operator=(const T& v) {
    if (!(value_ == v)) {
      value_ = v;
      owner_->PropertyChanged(id_);
    }
    return *this;
  }
  TProp& operator=(const TProp& other) { return *this = other.value_; }

  operator const T&() const { return value_; }  // NOLINT: reads like a field
  const T& Get() const { return value_; }

 private:
  TComponent* owner_;
  TPropId id_;
  T value_;
};

// An ordered list of 8-bit strings. Changes are reported to the owner.
class TStringList {
 public:
  TStringList() = default;
  TStringList(TComponent* owner, TPropId id) : owner_(owner), id_(id) {}
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  const AnsiString& operator[](int i) const { return items_.at(static_cast<size_t>(i)); }
  int Add(const AnsiString& s);
  void Clear();
  void Assign(const std::vector<AnsiString>& items);
  void Set(int i, const AnsiString& s);
  int IndexOf(const AnsiString& s) const;
  const std::vector<AnsiString>& Items() const { return items_; }
  // All lines joined with CR LF, as a memo shows them.
  AnsiString Text() const;

  // Loads the lines of a text file: a line ends at CR LF, LF or CR. Only a
  // regular file is read, without ever waiting, and only its first `limit`
  // bytes: of a longer file, the whole lines within them (the line that the
  // limit cuts is left out). Raises EFOpenError when the file cannot be
  // opened (or is no regular file) and EReadError when it cannot be read;
  // the list is left unchanged then.
  void LoadFromFile(const std::string& path, std::size_t limit);

 private:
  void Changed();
  TComponent* owner_ = nullptr;
  TPropId id_ = TPropId::Items;
  std::vector<AnsiString> items_;
};
