// What stands at a path and what its symbolic links say, for the port
// names, their diagnosis and the port tool.
#pragma once

#include <sys/stat.h>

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

// `path`, absolute or relative to `folder`, as an absolute path without
// ".", ".." and doubled slashes, worked out from the text alone: nothing on
// the way is looked at.
std::string NormalPath(const std::string& folder, const std::string& path);

// Where the symbolic link at `path` leads by its text (NormalPath from the
// link's folder); nothing when it is no link.
std::optional<std::string> LinkDestinationOf(const std::string& path);

// Whether the link at `path` leads round in a loop of links and never
// reaches anything. Only links in its own folder are followed, so nothing
// outside that folder is looked at.
bool LeadsRoundInALoop(const std::string& path);

// Whether what a look (stat) saw is a pseudo-terminal's slave side (UNIX 98
// ptys, majors 136 to 143, or the old BSD ones, major 3): a terminal that a
// program made, which goes when that program ends.
bool IsPseudoTerminal(const struct stat& info);
