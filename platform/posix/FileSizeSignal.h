// A write past the process's file-size limit would otherwise end the
// program (SIGXFSZ). While an object of this class lives the signal is
// ignored, so that such a write fails like any other; then the signal is as
// it was. For the settings file's save and for the lines the program writes
// on standard error, which may be a file.
#pragma once

#include <signal.h>

class TFileSizeSignalIgnored {
 public:
  TFileSizeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = sigaction(SIGXFSZ, &ignore, &previous_) == 0;
  }
  ~TFileSizeSignalIgnored() {
    if (saved_) sigaction(SIGXFSZ, &previous_, nullptr);
  }
  TFileSizeSignalIgnored(const TFileSizeSignalIgnored&) = delete;
  TFileSizeSignalIgnored& operator=(const TFileSizeSignalIgnored&) = delete;

 private:
  struct sigaction previous_ {};
  bool saved_ = false;
};
