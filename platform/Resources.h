// String-table resources: the program's texts keyed by number.
#pragma once

#include <span>

#include "platform/Types.h"

struct TResString {
  int Id;
  const char* Text;  // 8-bit, code page 1250
};

// Makes a table of texts the one LoadStr reads.
void RegisterStringTable(std::span<const TResString> table);
// The text with this id; raises EResNotFound when the table lacks it.
AnsiString LoadStr(int id);
