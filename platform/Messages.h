// The program's own messages that tell the operator why something failed
// and what to do: each is written once, in English, as a format whose
// parts (a path, a port name, a group) are %s, or %1$s, %2$s... where a
// translation puts them in another order. They are translated through the
// message catalogue of the domain "rotokam" (GNU gettext; po/pl.po holds
// the Polish translation):
// - on standard error in the user's language (LANGUAGE, LC_MESSAGES), from
//   the catalogue installed with the program;
// - in the window always in Polish, as the rest of the window is, from the
//   Polish catalogue compiled into the program.
#pragma once

#include <string>
#include <vector>

#include "platform/Types.h"

// Marks a message's English text where it is written, so that the
// catalogue's template (xgettext) finds it.
#define N_(text) text

// A message, or a part of one: a text of the catalogue with its parts put
// in, each part a message itself (a cause inside a sentence) or a name that
// is the same in every language (a path, a port, a group).
class TMessage {
 public:
  TMessage() = default;
  // A text of the catalogue.
  TMessage(const char* text, std::vector<TMessage> parts = {});  // NOLINT: a text is a message
  // A name, the same in every language (UTF-8).
  TMessage(std::string name);  // NOLINT: a name is a part
  bool Empty() const { return text_ == nullptr && name_.empty(); }

  // In English, as written.
  std::string InEnglish() const;
  // In the user's language, in UTF-8: what standard error gets.
  std::string InUserLanguage() const;
  // In Polish, in code page 1250: what the window shows.
  AnsiString InPolish() const;

 private:
  template <typename Translate>
  std::string In(Translate translate) const;

  const char* text_ = nullptr;
  std::string name_;
  std::vector<TMessage> parts_;
};

// The message's sentences, each in the language asked for, one after the
// other.
using TMessages = std::vector<TMessage>;
std::string InEnglish(const TMessages& messages);
std::string InUserLanguage(const TMessages& messages);
AnsiString InPolish(const TMessages& messages);

// What the system's error number `error` means, as a part of a message:
// the common ones from the catalogue, others in the system's own English
// words.
TMessage ErrorMessage(int error);

// Finds the catalogues for standard error: beside the program (a build
// folder's "locale"), or under the prefix it is installed in
// (share/locale); else where the system keeps them.
void FindMessageCatalogues();

namespace messages_testing {
// A format's parts put in: %s takes the next part, %N$s the N-th, %% is
// one %; a part that is not there stays as it was written.
std::string Fill(const std::string& format, const std::vector<std::string>& parts);
// The Polish text of an English one, from the catalogue compiled in; the
// English text itself when the catalogue has none.
std::string PolishOf(const char* text);
}  // namespace messages_testing
