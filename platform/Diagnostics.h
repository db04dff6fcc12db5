// Telling the user's log why something failed where the window only shows
// a fixed alert.
#pragma once

#include <string>

// Writes `text` (one line or several), in UTF-8, on standard error, each
// line prefixed "rotokam: ". The file system's names go into it as they
// are: UTF-8 keeps every letter of them, where the program's code page
// 1250 would lose those it lacks. A byte that is no part of UTF-8 (a name
// in another encoding) is written as \xNN, so the log stays UTF-8.
// Standard error is the terminal ROTOKAM was started from, or the journal
// when the desktop started it.
void WriteDiagnostic(const std::string& text);
