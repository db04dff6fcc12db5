/*
 * Keeps one process-wide backend pointer; fetching it before one is installed throws.
 */
#include "platform/Backend.h"

#include <stdexcept>

namespace {
IBackend* g_backend = nullptr;
}

IBackend& Backend() {
  if (!g_backend) throw std::logic_error("no backend installed");
  return *g_backend;
}

void SetBackend(IBackend* backend) { g_backend = backend; }
