// The program's messages: parts put in where the text (or its
// translation) says, and the Polish of a message from the catalogue
// compiled in, whatever the user's language.
#include <gtest/gtest.h>

#include "platform/Encoding.h"
#include "platform/Messages.h"

namespace {

TEST(MessagesTest, PartsGoWhereTheTextSays) {
  using messages_testing::Fill;
  const struct {
    const char* format;
    std::vector<std::string> parts;
    const char* filled;
  } cases[] = {
      {"%s is %s", {"COM1", "busy"}, "COM1 is busy"},
      {"%2$s: %1$s", {"busy", "COM1"}, "COM1: busy"},
      {"100%% of %s", {"it"}, "100% of it"},
      {"%s and %s", {"one"}, "one and %s"},
      {"%3$s", {"a", "b"}, "%3$s"},
      {"ends in %", {}, "ends in %"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fill(c.format, c.parts), c.filled) << c.format;
}

TEST(MessagesTest, TheWindowGetsPolishFromTheCatalogueAndNamesStayAsTheyAre) {
  const TMessage settings(N_("%1$s: %2$s. The settings of this run are not saved at the end, so that the file stays "
                             "as it is."),
                          {std::string("/home/ala/params.rs"), TMessage(N_("permission denied"))});
  EXPECT_EQ(Cp1250ToUtf8(settings.InPolish()),
            "/home/ala/params.rs: brak uprawnień. Ustawienia z tego uruchomienia nie zostaną zapisane przy "
            "zamknięciu, aby plik pozostał bez zmian.");
  EXPECT_EQ(settings.InEnglish(),
            "/home/ala/params.rs: permission denied. The settings of this run are not saved at the end, so that the "
            "file stays as it is.");
  // A text the catalogue does not have stays in English.
  EXPECT_EQ(TMessage(N_("not in the catalogue")).InPolish(), "not in the catalogue");
  EXPECT_EQ(InPolish({TMessage(N_("a folder")), TMessage(std::string("/tmp"))}), "folder /tmp");
}

}  // namespace
