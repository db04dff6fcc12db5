// The desktop shell: opening a document with its associated program.
#pragma once

#include <string>

class TForm;

constexpr int SW_SHOWNORMAL = 1;

// Asks the desktop to open `file` with the program associated with its type
// ("open" is the only verb). The path goes to the opener as one argument,
// never through a command line or a shell. Not waited for; the result is
// not looked at by the program, so it is always reported as success.
int ShellExecute(TForm* owner, const char* verb, const std::string& file, const char* parameters,
                 const char* directory, int showCommand);
