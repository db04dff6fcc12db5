/*
 * Ties components into an ownership tree and keeps string lists that report their changes. A
 * component enters its owner's list on construction and leaves it on destruction, so either side
 * may be deleted first. List edits end in Changed, which calls the owner's PropertyChanged, or
 * does nothing for a list without an owner.
 */
#include "platform/Classes.h"

#include <algorithm>

#include "platform/Files.h"
#include "platform/SysUtils.h"

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->Insert(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) owner_->Remove(this);
}

void TComponent::DestroyComponents() {
  // Each deleted component calls Remove on this object and shortens the list, so an iterator held
  // across the delete would become invalid.
  while (!components_.empty()) {
    TComponent* last = components_.back();
    delete last;  // removes itself from components_
  }
}

void TComponent::Remove(TComponent* c) {
  auto it = std::find(components_.begin(), components_.end(), c);
  if (it != components_.end()) components_.erase(it);
}

int TStringList::Add(const AnsiString& s) {
  items_.push_back(s);
  Changed();
  return Count() - 1;
}

void TStringList::Clear() {
  if (items_.empty()) return;
  items_.clear();
  Changed();
}

void TStringList::Assign(const std::vector<AnsiString>& items) {
  items_ = items;
  Changed();
}

void TStringList::Set(int i, const AnsiString& s) {
  items_.at(static_cast<size_t>(i)) = s;
  Changed();
}

int TStringList::IndexOf(const AnsiString& s) const {
  auto it = std::find(items_.begin(), items_.end(), s);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

AnsiString TStringList::Text() const {
  AnsiString all;
  for (const auto& line : items_) {
    all += line;
    all += "\r\n";
  }
  return all;
}

void TStringList::LoadFromFile(const std::string& path, std::size_t limit) {
  TFileReader in;
  if (in.Open(path, limit) != TFileReader::TOpen::Opened) throw EFOpenError("Cannot open file \"" + path + "\"");
  std::string bytes;
  int next;
  while ((next = in.Get()) >= 0) bytes += static_cast<char>(next);
  if (next == TFileReader::kError) throw EReadError("Cannot read file \"" + path + "\"");
  std::vector<AnsiString> lines;
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      // CR LF is one line end: "a\r\nb" gives "a" and "b", but "a\n\rb" gives "a", "" and "b".
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // A file cut at the limit ends inside a line, perhaps inside a character
  // of a multi-byte encoding: that partial line is not taken.
  if (!line.empty() && !in.Cut()) lines.push_back(line);
  // Both throws come before this point, so a failed load never touches the old lines, and the
  // owner hears of one change.
  Assign(lines);
}

void TStringList::Changed() {
  if (owner_) owner_->PropertyChanged(id_);
}
