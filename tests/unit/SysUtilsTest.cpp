// Number conversion and formatting, texts and their encoding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>

#include "platform/Diagnostics.h"
#include "platform/Encoding.h"
#include "platform/SysUtils.h"

namespace {

TEST(StrToIntDefTest, ReadsWholeTextsOnly) {
  struct Case {
    const char* text;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"5", 5},          {" 5", 5},           {"   -12", -12},      {"+7", 7},
      {"5 ", 99},        {"", 99},            {" ", 99},          {"TRUE", 99},
      {"1.5", 99},       {"\t5", 99},         {"-", 99},          {"$1F", 31},
      {"x10", 16},       {"0x7fffffff", INT_MAX}, {"0XfF", 255},  {"$FFFFFFFF", 99},
      {"$80000000", 99}, {"-$80000000", INT_MIN}, {"-$80000001", 99}, {"$000000010", 16},
      {"0x123456789", 99},
      {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"2147483648", 99}, {"-2147483649", 99},
      {"99999999999999999999", 99}, {"0x", 99}, {"5\n", 99}, {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToIntDef(c.text, 99), c.expected) << '"' << c.text << '"';
}

TEST(FloatToStrFixedTest, RoundsHalfAwayFromZeroOnDecimalDigits) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {360.0 / 1, "360.0"}, {360.0 / 16, "22.5"}, {360.0 / 32, "11.3"}, {360.0 / 64, "5.6"},
      {360.0 / 96, "3.8"},  {360.0 / 128, "2.8"}, {360.0 / 144, "2.5"}, {360.0 / 150, "2.4"},
      {360.0 / 75, "4.8"},  {360.0 / 7, "51.4"},  {0.0, "0.0"},         {0.05, "0.1"},
      {0.04, "0.0"},        {9.96, "10.0"},       {-11.25, "-11.3"},    {-0.01, "0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStrFixed(c.value, 1), c.expected) << c.value;
  EXPECT_EQ(FloatToStrFixed(2.5, 0), "3");
}

TEST(FloatToStrFixedTest, UsesTheProcessDecimalSeparator) {
  char saved = DecimalSeparator;
  DecimalSeparator = ',';
  EXPECT_EQ(FloatToStrFixed(2.5, 1), "2,5");
  DecimalSeparator = '.';
  EXPECT_EQ(FloatToStrFixed(2.5, 1), "2.5");
  DecimalSeparator = saved;
}

TEST(FormatTest, FillsIntegersAndTexts) {
  EXPECT_EQ(Format("SN:   %d", 65535), "SN:   65535");
  EXPECT_EQ(Format("Wersja %s", AnsiString("ROTOKAM v3.1 ")), "Wersja ROTOKAM v3.1 ");
  EXPECT_EQ(Format("(znak %d)\n\r%s%%", 85, "x"), "(znak 85)\n\rx%");
  EXPECT_THROW(Format("%d", "text"), Exception);
  EXPECT_THROW(Format("%s %s", "one"), Exception);
}

TEST(WrapTextTest, BreaksBetweenWordsWithinTheWidth) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"one", "one\n"},
      {"aa bb cc", "aa bb\ncc\n"},      // 8 columns
      {"aaaa bb", "aaaa bb\n"},         // exactly the width
      {"averylongword x", "averylongword\nx\n"},
      {"  a  b ", "a b\n"},              // blanks between and around words
  };
  for (const auto& [line, wrapped] : cases) EXPECT_EQ(WrapText(line, 7), wrapped) << "\"" << line << "\"";
}

TEST(EncodingTest, PolishLettersRoundTripThroughCodePage1250) {
  // "Pozostało kroków: ąćęłńóśźż ĄĆĘŁŃÓŚŹŻ" in code page 1250.
  const std::string cp1250 =
      "Pozosta\xB3o krok\xF3w: \xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF \xA5\xC6\xCA\xA3\xD1\xD3\x8C\x8F\xAF";
  const std::string utf8 = "Pozostało kroków: ąćęłńóśźż ĄĆĘŁŃÓŚŹŻ";
  EXPECT_EQ(Cp1250ToUtf8(cp1250), utf8);
  EXPECT_EQ(Utf8ToCp1250(utf8), cp1250);
  EXPECT_EQ(Utf8ToCp1250("a€b"), "a\x80"
                                  "b");
  EXPECT_EQ(Utf8ToCp1250("a\xE2\x98\x83z"), "a?z") << "a snowman is not in the code page";
  EXPECT_EQ(Utf8ToCp1250("a\xFFz"), "a?z") << "an invalid byte";
}

TEST(EncodingTest, RecognisesValidUtf8) {
  EXPECT_TRUE(IsValidUtf8("plain ascii"));
  EXPECT_TRUE(IsValidUtf8("zażółć gęślą jaźń"));
  EXPECT_FALSE(IsValidUtf8("za\xBF\xF3\xB3\xE6"));  // code page 1250
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));            // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));        // surrogate
  EXPECT_FALSE(IsValidUtf8("\xE2\x82"));            // cut short
}

// A reason written for the user's log: every line prefixed, each line once,
// in UTF-8 as it was given (the file system's names keep every letter), and
// a byte that is no part of UTF-8 (a name in another encoding) written as
// \xNN, so that the log stays UTF-8.
TEST(WriteDiagnosticTest, PrefixesEveryLineAndWritesUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"cannot open", "rotokam: cannot open\n"},
      {"first\nsecond\nthird", "rotokam: first\nrotokam: second\nrotokam: third\n"},
      {"ends with a break\n", "rotokam: ends with a break\n"},
      {"an empty line\n\nbetween", "rotokam: an empty line\nrotokam: \nrotokam: between\n"},
      {"/home/\xC5\x82\xC3\xB3\x64\xC5\xBA/ports", "rotokam: /home/\xC5\x82\xC3\xB3\x64\xC5\xBA/ports\n"},  // łódź
      {"/tmp/\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE/params.rs",  // фото
       "rotokam: /tmp/\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE/params.rs\n"},
      {"/home/zdj\xEA\x63ia/params.rs", "rotokam: /home/zdj\\xEAcia/params.rs\n"},  // code page 1250
      {"cut short \xE2\x82", "rotokam: cut short \\xE2\\x82\n"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    ::testing::internal::CaptureStderr();
    WriteDiagnostic(text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected) << '"' << text << '"';
  }
}

// Standard error is a log file that has reached the process's file-size
// limit: the line is lost, and the program goes on (the signal of such a
// write would end it).
TEST(WriteDiagnosticTest, ALineBeyondTheFileSizeLimitIsLostAndTheProgramGoesOn) {
  char path[] = "/tmp/rk-log-XXXXXX";
  const int log = mkstemp(path);
  ASSERT_GE(log, 0);
  ASSERT_EQ(write(log, "rotokam: an earlier line\n", 25), 25);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(log, STDERR_FILENO);
    const rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    WriteDiagnostic("COM1 opened: /dev/ttyUSB0");
    _exit(signal(SIGXFSZ, SIG_DFL) == SIG_DFL ? 0 : 3);  // and the signal is as it was
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(log);
  unlink(path);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
