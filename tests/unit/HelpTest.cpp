// The help command and the help window: which documents are shown or handed
// to the desktop, in which order, how the plain-text help is read, and how
// the window is closed.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/unit/FileBytes.h"
#include "tests/unit/UiFixture.h"

namespace {

namespace fs = std::filesystem;

class HelpTest : public MainFixture {
 protected:
  HelpTest() { StartIdentified(); }

  fs::path Doc(const char* name) const { return fs::path(Home()) / name; }

  // Chooses "Pomoc"; `operatorActions` plays the operator while the help
  // window is shown modally. Returns what happened, in order: "window" for
  // the modal display, then the documents handed to the desktop.
  std::vector<std::string> ChooseHelp(const std::function<void(ThelpForm&)>& operatorActions = nullptr) {
    std::vector<std::string> events;
    backend().OnModal = [&](TForm& form) {
      ASSERT_EQ(&form, helpForm);
      events.push_back("window");
      // Nothing goes to the desktop while the window is open.
      EXPECT_TRUE(backend().OpenedDocuments.empty());
      if (operatorActions) operatorActions(*helpForm);
      if (helpForm->ModalResult == mrNone) Input::Click(*helpForm->okBtn);
    };
    backend().OpenedDocuments.clear();
    Input::ChooseMenu(*M().helpMMI);
    Pump();
    backend().OnModal = nullptr;
    for (const std::string& d : backend().OpenedDocuments) events.push_back(d);
    return events;
  }
};

TEST_F(HelpTest, EachDocumentPresentIsShownOrOpenedInOrderTheWindowFirst) {
  const std::string rtf = Home() + "/pomoc.rtf";
  const std::string pdf = Home() + "/pomoc.pdf";
  struct Case {
    std::vector<const char*> present;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"pomoc.rtf", "pomoc.pdf"}, {rtf, pdf}},
      {{"pomoc.txt", "pomoc.rtf", "pomoc.pdf"}, {"window", rtf, pdf}},
      {{"pomoc.txt"}, {"window"}},
      {{"pomoc.pdf"}, {pdf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.present));
    for (const char* name : {"pomoc.txt", "pomoc.rtf", "pomoc.pdf"}) fs::remove(Doc(name));
    for (const char* name : c.present) WriteBytes(Doc(name), "tekst\r\n");
    EXPECT_EQ(ChooseHelp(), c.expected);
    EXPECT_FALSE(helpForm->Visible());
  }
  EXPECT_TRUE(backend().ErrorBoxes.empty());
}

// The session ends while the help window is open: the window closes with
// the program, and the desktop is given no document to open for a program
// that is ending.
TEST_F(HelpTest, NoDocumentIsOpenedWhenTheSessionEndsWhileTheHelpWindowIsOpen) {
  for (const char* name : {"pomoc.txt", "pomoc.rtf", "pomoc.pdf"}) WriteBytes(Doc(name), "tekst\r\n");
  backend().OnModal = [](TForm&) { Application->Terminate(); };
  backend().OpenedDocuments.clear();
  Input::ChooseMenu(*M().helpMMI);
  Pump();
  backend().OnModal = nullptr;
  EXPECT_EQ(backend().ModalShown, std::vector<TForm*>{helpForm});
  EXPECT_FALSE(helpForm->Visible());
  EXPECT_EQ(backend().OpenedDocuments, std::vector<std::string>{});
}

TEST_F(HelpTest, TheHelpTextShowsTheSameCodePage1250LinesWhicheverEncodingTheFileHas) {
  // "Łódź, żółć" in code page 1250.
  const std::string polish = "\xA3\xF3" "d\x9F, \xBF\xF3\xB3\xE6";
  const std::vector<AnsiString> lines = {"Pomoc ROTOKAM", polish, "", "koniec"};
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<AnsiString> expected;
  };
  const Case cases[] = {
      {"UTF-8", "Pomoc ROTOKAM\r\nŁódź, żółć\r\n\r\nkoniec\r\n", lines},
      {"UTF-8 with a byte order mark and LF line ends", "\xEF\xBB\xBFPomoc ROTOKAM\nŁódź, żółć\n\nkoniec", lines},
      {"code page 1250", "Pomoc ROTOKAM\r\n" + polish + "\r\n\r\nkoniec\r\n", lines},
      // Each command reloads the file: a shorter text replaces the longer.
      {"a later, shorter file", "jedna linia\r\n", {"jedna linia"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(Doc("pomoc.txt"), c.bytes);
    std::vector<AnsiString> shown;
    EXPECT_EQ(ChooseHelp([&](ThelpForm& h) { shown = h.helpMemo->Lines.Items(); }),
              std::vector<std::string>{"window"});
    EXPECT_EQ(shown, c.expected);
  }
}

TEST_F(HelpTest, TheShippedHelpIsPolishUtf8ThatTheWindowShowsWithEveryLetter) {
  const fs::path shipped = fs::path(ROTOKAM_SOURCE_DIR) / "resources/pomoc.txt";
  std::ifstream in(shipped, std::ios::binary);
  ASSERT_TRUE(in) << shipped;
  std::ostringstream s;
  s << in.rdbuf();
  const std::string utf8 = s.str();
  ASSERT_TRUE(IsValidUtf8(utf8));
  fs::copy_file(shipped, Doc("pomoc.txt"));

  std::string shown;
  ChooseHelp([&](ThelpForm& h) {
    for (const AnsiString& line : h.helpMemo->Lines.Items()) shown += Cp1250ToUtf8(line) + "\n";
  });
  // Every character survives the trip through code page 1250 (none became
  // "?"), and the text speaks of what the operator needs.
  EXPECT_EQ(shown, utf8);
  for (const char* topic : {"~/.config/rotokam/ports", "dialout", "params.rs", "Nie wykryto urządzenia.",
                            "Przerwa w transmisji", "Nie znany silnik.", "Ciągła", "Pauza", "Dalej"})
    EXPECT_NE(utf8.find(topic), std::string::npos) << topic;
}

TEST_F(HelpTest, AReadErrorGoesToTheErrorBoxWithTheMemoClearedAndNoDocumentOpened) {
  // A file that exists but fails when read, even for root: the process's
  // own memory image fails at address 0 with an I/O error.
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> make;  // false: cannot be arranged here
  };
  const Case cases[] = {
      {"a read that fails",
       [](const fs::path& p) {
         fs::create_symlink("/proc/self/mem", p);
         return true;
       }},
      {"a file that cannot be opened",
       [](const fs::path& p) {
         WriteBytes(p, "tekst\r\n");
         fs::permissions(p, fs::perms::none);
         return geteuid() != 0;  // root opens it anyway
       }},
  };
  WriteBytes(Doc("pomoc.rtf"), "{\\rtf1}");
  WriteBytes(Doc("pomoc.pdf"), "%PDF-1.4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Doc("pomoc.txt"));
    if (!c.make(Doc("pomoc.txt"))) {
      std::cout << "[ note     ] not arranged as this user: " << c.what << "\n";
      continue;
    }
    helpForm->helpMemo->Lines.Assign({"the text of an earlier display"});
    backend().ErrorBoxes.clear();
    EXPECT_EQ(ChooseHelp(), std::vector<std::string>{});
    EXPECT_EQ(backend().ErrorBoxes.size(), 1u);
    EXPECT_EQ(helpForm->helpMemo->Lines.Count(), 0);
    EXPECT_FALSE(helpForm->Visible());
  }
}

TEST_F(HelpTest, AHelpTextThatIsNoRegularFileCountsAsMissingAndAHugeOneIsCut) {
  const std::string rtf = Home() + "/pomoc.rtf";
  WriteBytes(Doc("pomoc.rtf"), "{\\rtf1}");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Opening a pipe for reading waits for a writer: the program, and the
      // link with it, would stop.
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, {rtf}},
      {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, {rtf}},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, {rtf}},
      // A sparse file of 4 GiB of one endless line: only its first MiB is
      // read.
      {"4 GiB", [](const fs::path& p) {
         WriteBytes(p, "Pomoc\r\n");
         ASSERT_EQ(truncate(p.c_str(), off_t{4} << 30), 0);
       },
       {"window", rtf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Doc("pomoc.txt"));
    c.make(Doc("pomoc.txt"));
    size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ChooseHelp([&](ThelpForm& h) {
                for (const AnsiString& line : h.helpMemo->Lines.Items()) bytes += line.size() + 2;
              }),
              c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_LE(bytes, (size_t{1} << 20) + 8) << "at most 1 MiB, with its line ends";
    EXPECT_TRUE(backend().ErrorBoxes.empty());
  }
}

TEST_F(HelpTest, AHelpTextCutInsideALetterKeepsItsEncoding) {
  // UTF-8 lines past 1 MiB, where the cut at 1 MiB falls between the two
  // bytes of a letter: the cut line is left out, and the lines before it
  // are still read as UTF-8.
  const std::string line = "Łódź, żółć\r\n";
  const std::string polish = "\xA3\xF3" "d\x9F, \xBF\xF3\xB3\xE6";
  const std::size_t limit = std::size_t{1} << 20;
  const std::size_t whole = (limit - 100) / line.size();
  std::string text;
  for (std::size_t i = 0; i < whole; ++i) text += line;
  text += std::string(limit - 1 - text.size(), 'a');
  text += "ł\r\nkoniec\r\n";
  ASSERT_EQ(text.substr(limit - 1, 2), "ł");
  WriteBytes(Doc("pomoc.txt"), text);
  std::vector<AnsiString> shown;
  ChooseHelp([&](ThelpForm& h) { shown = h.helpMemo->Lines.Items(); });
  EXPECT_EQ(shown.size(), whole);
  EXPECT_EQ(shown, std::vector<AnsiString>(whole, polish));
}

TEST_F(HelpTest, EscClosesTheWindowOnlyFromTheButton) {
  WriteBytes(Doc("pomoc.txt"), "tekst\r\n");
  TModalResult afterMemoEsc = -1;
  ChooseHelp([&](ThelpForm& h) {
    Input::KeyDown(h, h.helpMemo, VK_ESCAPE, {});
    afterMemoEsc = h.ModalResult;
    ASSERT_TRUE(h.Modal());
    // Tab has moved the focus to the button; Shift does not matter.
    Input::KeyDown(h, h.okBtn, VK_ESCAPE, {.Shift = true});
    EXPECT_EQ(h.ModalResult, mrOk);
  });
  EXPECT_EQ(afterMemoEsc, mrNone);
  EXPECT_FALSE(helpForm->Visible());

  // The other ways out: Space or Enter on the button, the close box.
  const std::vector<std::function<void(ThelpForm&)>> ways = {
      [](ThelpForm& h) { Input::KeyDown(h, h.okBtn, VK_SPACE, {}); },
      [](ThelpForm& h) { Input::KeyDown(h, h.okBtn, VK_RETURN, {}); },
      [](ThelpForm& h) { Input::CloseRequest(h); },
  };
  for (size_t i = 0; i < ways.size(); ++i) {
    bool closed = false;
    ChooseHelp([&](ThelpForm& h) {
      ways[i](h);
      closed = !h.Modal() || h.ModalResult != mrNone;
    });
    EXPECT_TRUE(closed) << "way " << i;
  }
  EXPECT_EQ(helpForm->Caption.Get(), "Pomoc");
}

}  // namespace
