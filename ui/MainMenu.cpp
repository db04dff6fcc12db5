// The main window's menu: the help documents and the About window.
#include <string_view>

#include "platform/Classes.h"
#include "platform/Encoding.h"
#include "platform/Resources.h"
#include "platform/Shell.h"
#include "platform/SysUtils.h"
#include "ui/AboutUnit.h"
#include "ui/MainUnit.h"
#include "constants/constants.h"
#include "ui/helpUnit.h"

namespace {

// Far above any help text; of a larger file, the whole lines within so much
// are shown.
constexpr std::size_t kHelpTextReadLimit = 1 << 20;

// The lines of the plain-text help, as code page 1250 texts. A file that is
// valid UTF-8 (as written on Linux) is converted; any other file is taken
// as code page 1250 already. Line ends are plain ASCII, so the file is valid
// UTF-8 exactly when each of its lines is. A read error raises.
std::vector<AnsiString> ReadHelpText(const std::string& path) {
  TStringList file;
  file.LoadFromFile(path, kHelpTextReadLimit);
  std::vector<AnsiString> lines = file.Items();
  for (const AnsiString& line : lines)
    if (!IsValidUtf8(line)) return lines;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (!lines.empty() && lines.front().starts_with(kByteOrderMark)) lines.front().erase(0, kByteOrderMark.size());
  for (AnsiString& line : lines) line = Utf8ToCp1250(line);
  return lines;
}

}  // namespace

// Each document is looked for by itself, in this order; a missing one is
// skipped without a word. An error while reading "pomoc.txt" is left to the
// standard error box: the memo stays cleared, and the other two documents
// are not opened.
void TmainForm::helpMMIClick(TObject*) {
  using namespace constants;
  const std::string text = FileIn(HomeDir, LoadStr(sHelpTextFile));
  if (FileExists(text)) {
    helpForm->helpMemo->Lines.Clear();
    helpForm->helpMemo->Lines.Assign(ReadHelpText(text));
    helpForm->ShowModal();  // until the operator closes it; the result is not used
  }
  // The desktop opens the other two with their own programs; the path is one
  // argument to its opener, and nothing waits for them.
  for (int id : {sHelpRtfFile, sHelpPdfFile}) {
    const std::string document = FileIn(HomeDir, LoadStr(id));
    if (FileExists(document)) ShellExecute(this, "open", document, nullptr, nullptr, SW_SHOWNORMAL);
  }
}

// The version line is the start of this window's caption: every caption the
// main window carries begins with "ROTOKAM v3.1 ", the name, the version and
// one blank.
void TmainForm::infoMMIClick(TObject*) {
  const AnsiString& caption = Caption;
  logoForm->verLabel->Caption = Format(LoadStr(constants::sVersionLine), caption.substr(0, 13));
  logoForm->ShowModal();  // the result is not used
}
