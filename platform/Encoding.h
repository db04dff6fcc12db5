// Conversion between the program's 8-bit texts (code page 1250) and UTF-8.
#pragma once

#include <string>
#include <string_view>

std::string Cp1250ToUtf8(std::string_view text);
// Characters that code page 1250 lacks become "?".
std::string Utf8ToCp1250(std::string_view text);
bool IsValidUtf8(std::string_view text);
// A text made with names from the file system (UTF-8) as a text of the
// program (an error's message, which the error box shows): converted as
// Utf8ToCp1250 does, or as it is where the system has no converter.
std::string Utf8ToCp1250OrAsIs(std::string_view text);
// A text of the program's for the user's log, which is UTF-8: converted as
// Cp1250ToUtf8 does, or as it is where the system has no converter.
std::string Cp1250ToUtf8OrAsIs(std::string_view text);
