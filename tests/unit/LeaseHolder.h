// Another program that holds a lease on a file, as Samba does on a file it
// shares: a process of its own, told by a signal when someone opens the
// file, which then gives the lease back or keeps it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

class LeaseHolder {
 public:
  // `become`, when given, runs first in the holder's process (to take on
  // the user whose file it is); false there ends it.
  LeaseHolder(const std::filesystem::path& file, int type, bool givesBack, bool (*become)() = nullptr) {
    if (pipe2(told_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
    pid_ = fork();
    if (pid_ == 0) {
      close(told_[0]);
      sigset_t io;
      sigemptyset(&io);
      sigaddset(&io, SIGIO);
      sigprocmask(SIG_BLOCK, &io, nullptr);
      const int fd = !become || become() ? open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      const bool held = fd >= 0 && fcntl(fd, F_SETLEASE, type) == 0;
      if (write(told_[1], held ? "h" : "n", 1) != 1 || !held) _exit(1);
      siginfo_t info{};
      sigwaitinfo(&io, &info);  // someone opens the file
      if (givesBack) fcntl(fd, F_SETLEASE, F_UNLCK);
      if (write(told_[1], "b", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(told_[1]);
  }
  ~LeaseHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(told_[0]);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // Whether the lease is held: false where the system gives no leases.
  bool Held() { return Told() == 'h'; }
  // Whether the holder was told that someone opened the file.
  bool AskedToGiveBack() { return Told() == 'b'; }

 private:
  char Told() {
    pollfd p{told_[0], POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 10000) == 1 && read(told_[0], &c, 1) == 1 ? c : 0;
  }
  pid_t pid_ = -1;
  int told_[2] = {-1, -1};
};
