/*
 * Answers questions about paths and symbolic links, partly by asking the system and partly from
 * text alone. LinkDestinationOf reads one link and resolves its text against the link's folder
 * with NormalPath; LeadsRoundInALoop repeats that step. RealPathOf instead lets the system follow
 * the whole chain.
 */
#include "platform/posix/Links.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

bool HasEntry(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::optional<std::string> LinkTextOf(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    // readlink cuts a long text silently and adds no terminator, so a completely filled buffer may
    // hold just part of it; the read is repeated with twice the room.
    if (static_cast<std::size_t>(length) < buffer.size()) return buffer.substr(0, static_cast<std::size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> RealPathOf(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string real = resolved;
  std::free(resolved);
  return real;
}

std::string NormalPath(const std::string& folder, const std::string& path) {
  const std::string whole = !path.empty() && path.front() == '/' ? path : folder + "/" + path;
  std::vector<std::string_view> parts;
  std::string_view rest = whole;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root ".." has nothing to remove and is dropped: "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string normal;
  for (std::string_view part : parts) (normal += '/') += part;
  return normal.empty() ? "/" : normal;
}

std::optional<std::string> LinkDestinationOf(const std::string& path) {
  const std::optional<std::string> text = LinkTextOf(path);
  if (!text) return std::nullopt;
  return NormalPath(FolderOf(path), *text);
}

// Expects `path` in the form NormalPath gives, because folders and visited paths are compared as
// text. With "/d/a" leading to "b" and "/d/b" to "a", the second step arrives at "/d/a" again,
// which is already in `seen`.
bool LeadsRoundInALoop(const std::string& path) {
  const std::string folder = FolderOf(path);
  std::set<std::string> seen{path};
  for (std::string at = path;;) {
    const std::optional<std::string> next = LinkDestinationOf(at);
    if (!next || FolderOf(*next) != folder) return false;
    if (!seen.insert(*next).second) return true;
    at = *next;
  }
}

bool IsPseudoTerminal(const struct stat& info) {
  // st_rdev has a meaning for device files only, so the type is checked before the major number.
  if (!S_ISCHR(info.st_mode)) return false;
  const unsigned kind = major(info.st_rdev);
  return (kind >= 136 && kind <= 143) || kind == 3;
}
