/*
 * Gives the simulated line its port name in the file system: works out the folder, builds it, and
 * places, replaces or removes a symbolic link to a pty. createLink first tries a plain creation
 * and looks at an existing entry only after EEXIST, when isStalePtsLink decides whether it may be
 * replaced. Nothing is remembered between calls; whose link it is gets read from its target each
 * time.
 */
#include "PortLink.h"

#include <cerrno>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace rotosim {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool readLink(const std::string& path, std::string& target) {
    char buf[4096];
    // readlink() writes no terminating zero, so the length has to come from its return value.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return false;
    target.assign(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

std::string defaultPortsDir(const char* xdgConfigHome, const char* home) {
    if (xdgConfigHome && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/rotokam/ports";
    if (home && home[0] != '\0') return std::string(home) + "/.config/rotokam/ports";
    throw std::runtime_error("neither XDG_CONFIG_HOME nor HOME is set; use --ports-dir");
}

void makeFolders(const std::string& dir) {
    std::string path;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a", then "/a/b". The last
        // round has pos at npos and takes the whole path.
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (path.empty()) continue;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throwErrno("cannot create " + path);
    }
    // EEXIST above also covers a plain file of that name, so the final path is checked to be a
    // folder.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throwErrno("cannot create " + dir);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " is no folder");
}

bool isStalePtsLink(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    std::string target;
    if (!readLink(path, target) || target.rfind("/dev/pts/", 0) != 0) return false;
    struct stat tst {};
    // lstat() looked at the link itself, stat() follows it. Only ENOENT counts as gone; a target
    // that fails for another reason keeps its link.
    return ::stat(target.c_str(), &tst) != 0 && errno == ENOENT;
}

void createLink(const std::string& path, const std::string& target) {
    if (::symlink(target.c_str(), path.c_str()) == 0) return;
    if (errno != EEXIST) throwErrno("cannot create the link " + path);

    // A link that already names the pty we have just opened is stale too: its
    // maker's pty is gone, and the kernel handed its number to us.
    std::string current;
    const bool ours = readLink(path, current) && current == target;
    if (ours) return;
    if (!isStalePtsLink(path)) {
        std::string what;
        struct stat st {};
        std::string old;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && readLink(path, old))
            what = "a link to " + old + (old.rfind("/dev/pts/", 0) == 0
                                             ? ", which exists (is another simulator running?)"
                                             : ", which is no simulator's pty");
        else
            what = "an entry that is no symbolic link";
        throw LinkTaken(path + " is taken: it is " + what + "; left alone. Remove it or use another --port.");
    }
    // The temporary name lies in the same folder because rename() cannot cross file systems; the
    // pid keeps two running simulators apart.
    const std::string temp = path + ".rotokam-sim." + std::to_string(::getpid());
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0) throwErrno("cannot create the link " + temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // unlink() may overwrite errno, and throwErrno reports whatever errno holds when it is
        // called.
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        throwErrno("cannot replace the stale link " + path);
    }
}

bool removeLinkIfOurs(const std::string& path, const std::string& target) {
    std::string current;
    if (!readLink(path, current) || current != target) return false;
    return ::unlink(path.c_str()) == 0;
}

}  // namespace rotosim
