/*
 * Searches one registered table from its start; the span does not own the entries, which must
 * outlive it.
 */
#include "platform/Resources.h"

#include "platform/SysUtils.h"

namespace {
std::span<const TResString> g_table;
}

void RegisterStringTable(std::span<const TResString> table) { g_table = table; }

AnsiString LoadStr(int id) {
  for (const auto& entry : g_table)
    if (entry.Id == id) return entry.Text;
  throw Exception("Resource string " + std::to_string(id) + " not found");
}
