#include "platform/Shell.h"

#include <cstring>

#include "platform/Backend.h"

int ShellExecute(TForm*, const char* verb, const std::string& file, const char*, const char*, int) {
  constexpr int kNoAssociation = 31;
  constexpr int kStarted = 42;  // any value above 32 means success
  if (verb && std::strcmp(verb, "open") != 0) return kNoAssociation;
  Backend().OpenDocument(file);
  return kStarted;
}
