// A probe of Qt's Wayland reader threads, loaded into the program with
// LD_PRELOAD by the end-to-end tests.
//
// - WAYLAND_READER_TRACE=FILE: every call by which a thread joins, leaves
//   or does a read of the display's socket (wl_display_prepare_read[_queue],
//   wl_display_read_events, wl_display_cancel_read) is written to FILE with
//   the monotonic time, the thread and the result; a read that blocks shows
//   as its start without an end.
// - WAYLAND_READER_SLOW_WHILE=FILE: while FILE exists, each time one of
//   Qt's Wayland threads ("WaylandEventThr") is woken from a condition wait
//   it goes on only 100 milliseconds later, as on a busy machine, where a
//   thread that has been woken may still wait that long for a core. Every
//   other thread goes on at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct wl_display;
struct wl_event_queue;

namespace {

// The function that a call to `name` would reach without the probe: in the
// C library (with the version that the system's libraries call; dlsym
// alone may give an old one kept for old programs), or in the Wayland
// client library, which Qt's plugin brings in after the probe and out of
// RTLD_NEXT's reach.
template <typename F>
F Next(const char* name, const char* version = nullptr) {
  void* f = version ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
  if (!f) {
    if (void* wayland = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_NOLOAD)) f = dlsym(wayland, name);
  }
  if (!f) std::abort();
  return reinterpret_cast<F>(f);
}

bool InWaylandThread() {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "WaylandEventThr") == 0;
}

void Trace(const char* call, int result) {
  static const int fd = [] {
    const char* path = std::getenv("WAYLAND_READER_TRACE");
    return path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  if (fd < 0) return;
  char name[16] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%ld.%06ld %ld %s %s %d\n", static_cast<long>(now.tv_sec),
                              now.tv_nsec / 1000, static_cast<long>(gettid()), name, call, result);
  if (n > 0) [[maybe_unused]] ssize_t w = write(fd, line, static_cast<size_t>(n));
}

void PauseWhenSlow() {
  const char* flag = std::getenv("WAYLAND_READER_SLOW_WHILE");
  if (!flag || access(flag, F_OK) != 0 || !InWaylandThread()) return;
  timespec pause{0, 100 * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

}  // namespace

extern "C" {

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  static auto next = Next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait", "GLIBC_2.3.2");
  const int result = next(cond, mutex);
  PauseWhenSlow();
  return result;
}

int wl_display_prepare_read(wl_display* display) {
  static auto next = Next<int (*)(wl_display*)>("wl_display_prepare_read");
  const int result = next(display);
  Trace("prepare_read", result);
  return result;
}

int wl_display_prepare_read_queue(wl_display* display, wl_event_queue* queue) {
  static auto next = Next<int (*)(wl_display*, wl_event_queue*)>("wl_display_prepare_read_queue");
  const int result = next(display, queue);
  Trace("prepare_read_queue", result);
  return result;
}

int wl_display_read_events(wl_display* display) {
  static auto next = Next<int (*)(wl_display*)>("wl_display_read_events");
  Trace("read_events...", 0);
  const int result = next(display);
  Trace("read_events", result);
  return result;
}

void wl_display_cancel_read(wl_display* display) {
  static auto next = Next<void (*)(wl_display*)>("wl_display_cancel_read");
  next(display);
  Trace("cancel_read", 0);
}

}  // extern "C"
