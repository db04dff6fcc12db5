// Loaded into ROTOKAM by rotokam-bench (LD_PRELOAD): records how long the
// user-interface thread works between two waits. Its message loop waits in
// poll(); every stretch from the return of a poll to the next poll that may
// wait is work, painting included. The stretches of at least 0.1 ms are
// written, with their start on the monotonic clock, to the file named by
// ROTOKAM_BENCH_BUSY_LOG when the program ends. Not part of the program.
#include <dlfcn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using PollFn = int (*)(pollfd*, nfds_t, int);

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

struct Stretch {
  double startMs;
  double lengthMs;
};

// Touched by the main thread only.
std::vector<Stretch>* g_stretches = nullptr;
double g_busySince = -1;

bool OnMainThread() { return syscall(SYS_gettid) == getpid(); }

__attribute__((destructor)) void WriteOut() {
  const char* path = std::getenv("ROTOKAM_BENCH_BUSY_LOG");
  if (!path || !g_stretches) return;
  if (FILE* f = std::fopen(path, "w")) {
    for (const Stretch& s : *g_stretches) std::fprintf(f, "%.4f %.4f\n", s.startMs, s.lengthMs);
    std::fclose(f);
  }
}

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  static PollFn real = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
  const bool main = OnMainThread();
  if (main && timeout != 0 && g_busySince >= 0) {
    const double length = NowMs() - g_busySince;
    if (length >= 0.1) {
      if (!g_stretches) g_stretches = new std::vector<Stretch>();
      g_stretches->push_back({g_busySince, length});
    }
    g_busySince = -1;
  }
  const int result = real(fds, count, timeout);
  if (main && g_busySince < 0) g_busySince = NowMs();
  return result;
}
