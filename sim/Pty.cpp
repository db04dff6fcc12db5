/*
 * Opens the two ends of a pseudo-terminal and keeps both descriptors and the slave's path until
 * close. A failure part way through open() closes what was already opened before throwing, so the
 * object is either fully open or empty.
 */
#include "Pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace rotosim {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

void Pty::open() {
    // Reopening first releases the old pair, so no descriptor is lost.
    close();
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) throwErrno("posix_openpt");
    master_ = m;
    setCloexec(m);
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
        // close() may change errno, so the cause is saved for the exception.
        const int e = errno;
        close();
        errno = e;
        throwErrno("grantpt/unlockpt");
    }
    const char* name = ::ptsname(m);
    if (!name) {
        const int e = errno;
        close();
        errno = e;
        throwErrno("ptsname");
    }
    path_ = name;
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        const int e = errno;
        close();
        errno = e;
        // close() has emptied path_, so the message takes the name from ptsname's own buffer.
        throwErrno("open " + std::string(name));
    }
    termios t{};
    if (::tcgetattr(slave_, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
        ::tcsetattr(slave_, TCSANOW, &t);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

void Pty::close() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
    path_.clear();
}

}  // namespace rotosim
