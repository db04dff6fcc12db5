#include "platform/Shell.h"

#include <cstring>

#include "platform/Backend.h"
#include "platform/Forms.h"

int ShellExecute(TForm*, const char* verb, const std::string& file, const char*, const char*, int) {
  constexpr int kNoAssociation = 31;
  constexpr int kStarted = 42;  // any value above 32 means success
  if (verb && std::strcmp(verb, "open") != 0) return kNoAssociation;
  // A program that is ending (its help window closed by the end of the
  // session, say) starts nothing more.
  if (Application && Application->Terminated()) return kStarted;
  Backend().OpenDocument(file);
  return kStarted;
}
