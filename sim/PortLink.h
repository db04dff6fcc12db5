// The COM name in the user's port folder: a symbolic link to our pty.
#pragma once

#include <stdexcept>
#include <string>

namespace rotosim {

// $XDG_CONFIG_HOME/rotokam/ports when that is set to an absolute path,
// else $HOME/.config/rotokam/ports. Throws when neither is usable.
std::string defaultPortsDir(const char* xdgConfigHome, const char* home);

// mkdir -p with mode 0755.
void makeFolders(const std::string& dir);

// The entry is taken: something not ours is there. The message says what.
struct LinkTaken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An entry that a killed simulator left behind: a symbolic link into
// /dev/pts/ whose target no longer exists.
bool isStalePtsLink(const std::string& path);

// Links `path` to `target`, a pty just opened. A missing entry is created; a
// stale pts link is replaced (atomically, by renaming a fresh link over it),
// and one that already names `target` is kept; anything else throws
// LinkTaken. Other failures throw std::system_error.
void createLink(const std::string& path, const std::string& target);

// Removes `path` when it is still a symbolic link to `target`; returns
// whether it did.
bool removeLinkIfOurs(const std::string& path, const std::string& target);

}  // namespace rotosim
