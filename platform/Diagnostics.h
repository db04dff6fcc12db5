// Telling the user's log why something failed where the window only shows
// a fixed alert.
#pragma once

#include "platform/Types.h"

// Writes `text` (one line or several) on standard error, each line
// prefixed "rotokam: ", in UTF-8. Standard error is the terminal ROTOKAM
// was started from, or the journal when the desktop started it.
void WriteDiagnostic(const AnsiString& text);
