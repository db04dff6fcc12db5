// What stands at a path and what its symbolic links say, for the port
// names, their diagnosis and the port tool.
#pragma once

#include <optional>
#include <string>

// Whether anything stands at `path`, a link to nothing included.
bool HasEntry(const std::string& path);

// The text of the symbolic link at `path`; nothing when it is no link.
std::optional<std::string> LinkTextOf(const std::string& path);

// The folder a path lies in: "/a/b" for "/a/b/c", "/" for "/c".
std::string FolderOf(const std::string& path);

// The path with every link followed (realpath); nothing when it leads
// nowhere.
std::optional<std::string> RealPathOf(const std::string& path);
