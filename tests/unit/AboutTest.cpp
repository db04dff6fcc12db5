// The About window: the version line taken from the main caption, the
// hidden key sequence with its reset rules, and the hidden text built from
// the contact captions.
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "tests/unit/UiFixture.h"

namespace {

const AnsiString kVersionLine = "Wersja ROTOKAM v3.1 ";  // with its trailing blank
const AnsiString kHiddenText = "Zrobione w Krakowie";

struct Key {
  Word code;
  TShiftState shift;
};

// Keys written as words: a letter ("F"), a letter typed with Shift held
// ("F/s"), or "Shift", "Ctrl", "Caps", "Esc".
std::vector<Key> Keys(const std::string& text) {
  std::vector<Key> keys;
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    if (w == "Shift")
      keys.push_back({VK_SHIFT, {.Shift = true}});
    else if (w == "Ctrl")
      keys.push_back({VK_CONTROL, {.Ctrl = true}});
    else if (w == "Caps")
      keys.push_back({VK_CAPITAL, {}});
    else if (w == "Esc")
      keys.push_back({VK_ESCAPE, {}});
    else
      keys.push_back({static_cast<Word>(w[0]), {.Shift = w.size() > 1}});
  }
  return keys;
}

class AboutTest : public MainFixture {
 protected:
  // Chooses "Info"; `operatorActions` plays the operator while the About
  // window is shown modally; the button closes it if it is still open.
  void ChooseInfo(const std::function<void(TlogoForm&)>& operatorActions) {
    bool shown = false;
    backend().OnModal = [&](TForm& form) {
      ASSERT_EQ(&form, logoForm);
      shown = true;
      operatorActions(*logoForm);
      if (logoForm->ModalResult == mrNone) Input::Click(*logoForm->Btn);
    };
    Input::ChooseMenu(*M().infoMMI);
    Pump();
    backend().OnModal = nullptr;
    EXPECT_TRUE(shown);
    EXPECT_FALSE(logoForm->Visible());
  }
  // A key pressed in the About window, where the button always has the
  // focus.
  static void Press(TlogoForm& f, const Key& k) { Input::KeyDown(f, f.Btn, k.code, k.shift); }
};

TEST_F(AboutTest, TheVersionLineIsTheStartOfTheMainCaptionWhateverWasIdentified) {
  StartProgram();
  Frames();
  auto versionShown = [this] {
    AnsiString line;
    ChooseInfo([&](TlogoForm& f) { line = f.verLabel->Caption; });
    return line;
  };
  EXPECT_EQ(versionShown(), kVersionLine) << "before identification";
  struct Case {
    Bytes reply;
    const char* caption;
  };
  const Case cases[] = {
      {kDCReply, "ROTOKAM v3.1     silnik DC    SN:   7"},
      {kStepperReply, "ROTOKAM v3.1     silnik krokowy    SN:   4660"},
      {{0xC7, 0x01, 0x00}, "ROTOKAM v3.1     silnik nieznany"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    controller_.Send(c.reply);
    Pump();
    ASSERT_EQ(M().Caption.Get(), c.caption);
    EXPECT_EQ(versionShown(), kVersionLine);
    Click(M().discoverButton);  // identify again for the next case
    Frames();
  }
  EXPECT_EQ(logoForm->Caption.Get(), "O Autorach");
}

TEST_F(AboutTest, TheKeySequenceMovesOnOnlyWithItsNextKey) {
  StartIdentified();
  struct Case {
    const char* what;
    const char* keys;
    const char* progress;  // KeyProgress after each key
    bool revealed;
  };
  const Case cases[] = {
      {"the sequence", "F O T K A", "1 2 3 4 4", true},
      {"the fifth key again", "F O T K A A", "1 2 3 4 4 4", true},
      {"a wrong key, then the whole sequence afresh", "F O X T K A F O T K A", "1 2 0 0 0 0 1 2 3 4 4", true},
      {"the first key twice", "F F O T K A", "1 0 0 0 0 0", false},
      {"a held key repeats", "F O O", "1 2 0", false},
      {"a key of the sequence too early, then the first", "O F", "0 1", false},
      {"a wrong key after the fourth", "F O T K F", "1 2 3 4 0", false},
      {"Shift between two keys", "F O Shift T K A", "1 2 0 0 0 0", false},
      {"Ctrl between two keys", "F Ctrl O", "1 0 0", false},
      {"letters typed with Shift held", "Shift F/s O/s T/s K/s A/s", "0 1 2 3 4 4", true},
      {"Caps Lock switched on first", "Caps F O T K A", "0 1 2 3 4 4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string progress;
    AnsiString line;
    ChooseInfo([&](TlogoForm& f) {
      for (const Key& k : Keys(c.keys)) {
        Press(f, k);
        progress += (progress.empty() ? "" : " ") + std::to_string(f.KeyProgress);
      }
      line = f.verLabel->Caption;
      EXPECT_EQ(f.ModalResult, mrNone) << "a key of the sequence closed the window";
    });
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(line, c.revealed ? kHiddenText : kVersionLine);
  }
}

TEST_F(AboutTest, TheFifthKeyAfterTheRevealBuildsTheTextAgain) {
  StartIdentified();
  ChooseInfo([](TlogoForm& f) {
    for (const Key& k : Keys("F O T K A")) Press(f, k);
    f.verLabel->Caption = "";
    Press(f, {'A', {}});
    EXPECT_EQ(f.verLabel->Caption.Get(), kHiddenText);
    EXPECT_EQ(f.KeyProgress, 4);
  });
}

TEST_F(AboutTest, EscClosesTheWindowAtAnyPointAndResetsTheProgress) {
  StartIdentified();
  for (const char* typed : {"", "F", "F O", "F O T", "F O T K", "F O T K A", "X"}) {
    SCOPED_TRACE(std::string("after \"") + typed + "\"");
    ChooseInfo([&](TlogoForm& f) {
      for (const Key& k : Keys(typed)) Press(f, k);
      Press(f, {VK_ESCAPE, {.Shift = true}});
      EXPECT_EQ(f.ModalResult, mrOk);
      EXPECT_EQ(f.KeyProgress, 0);
    });
  }
}

TEST_F(AboutTest, EachDisplayStartsTheSequenceAfreshWithTheVersionLine) {
  StartIdentified();
  int progressAtOpen = -1;
  ChooseInfo([](TlogoForm& f) {
    for (const Key& k : Keys("F O T")) Press(f, k);
  });
  AnsiString line;
  ChooseInfo([&](TlogoForm& f) {
    progressAtOpen = f.KeyProgress;
    for (const Key& k : Keys("K A")) Press(f, k);
    line = f.verLabel->Caption;
  });
  EXPECT_EQ(progressAtOpen, 0);
  EXPECT_EQ(line, kVersionLine) << "the end of a sequence begun in an earlier display";

  ChooseInfo([](TlogoForm& f) {
    for (const Key& k : Keys("F O T K A")) Press(f, k);
  });
  ChooseInfo([&](TlogoForm& f) { line = f.verLabel->Caption; });
  EXPECT_EQ(line, kVersionLine) << "the hidden text of an earlier display";
}

// The hidden text is built from the captions of the contact labels. Each
// character's source is found by changing the captions one character at a
// time: every character must come from inside a caption of the four labels
// that feed it, so that a change of a contact text breaks this test rather
// than the window.
TEST_F(AboutTest, EveryHiddenCharacterIsReadFromInsideAContactCaption) {
  CreateWindows();
  TlogoForm& f = *logoForm;
  f.RevealHiddenText();
  ASSERT_EQ(f.verLabel->Caption.Get(), kHiddenText);

  struct Source {
    std::string label;
    size_t position;
    int raise;
  };
  std::vector<std::optional<Source>> sources(kHiddenText.size());
  const std::pair<const char*, TLabel*> labels[] = {
      {"Label3", f.Label3}, {"Label4", f.Label4}, {"Label5", f.Label5},   {"Label6", f.Label6},
      {"Label9", f.Label9}, {"Label10", f.Label10}, {"Label11", f.Label11},
  };
  for (const auto& [name, label] : labels) {
    const AnsiString original = label->Caption;
    for (size_t p = 0; p < original.size(); ++p) {
      AnsiString changed = original;
      changed[p] = original[p] == 'Q' ? 'R' : 'Q';
      label->Caption = changed;
      f.RevealHiddenText();
      const AnsiString out = f.verLabel->Caption;
      ASSERT_EQ(out.size(), kHiddenText.size());
      for (size_t i = 0; i < out.size(); ++i)
        if (out[i] != kHiddenText[i]) sources[i] = Source{name, p, out[i] - changed[p]};
    }
    label->Caption = original;
  }

  int raised = 0;
  std::set<std::string> used;
  for (size_t i = 0; i < sources.size(); ++i) {
    ASSERT_TRUE(sources[i]) << "character " << i << " is not read from inside a contact caption";
    const Source& s = *sources[i];
    used.insert(s.label);
    if (s.raise != 0) ++raised;
    EXPECT_GE(s.raise, 0) << i;
    EXPECT_LE(s.raise, 3) << i;
  }
  EXPECT_EQ(raised, 3);
  EXPECT_EQ(used, (std::set<std::string>{"Label3", "Label4", "Label6", "Label11"}));

  // The placeholder addresses stay on the reserved domain.
  EXPECT_TRUE(f.Label9->Caption.Get().ends_with("example.com"));
  EXPECT_TRUE(f.Label10->Caption.Get().ends_with("@example.com"));
}

}  // namespace
