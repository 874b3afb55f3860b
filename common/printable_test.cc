/*
 * Checks printable against a table of names and their expected display, and valid_utf8 against one
 * list of strings to accept and one to reject. Each table row runs as a parameterized test of its
 * own, named by its label. The lists repeat several of the table's sequences, and a failing string
 * is reported through printable, so that its raw bytes do not reach the terminal.
 */
#include "printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  // Becomes the end of the test's name, so it must be unique among the rows and hold only letters,
  // digits and underscores.
  const char* label;
  // A std::string rather than a pointer, so that the "nul" row can carry a zero byte by giving its
  // length.
  std::string name;
  std::string shown;
};

class PrintableTest : public ::testing::TestWithParam<Case> {};

TEST_P(PrintableTest, ShowsControlsAndBrokenUtf8Escaped) {
  EXPECT_EQ(text::printable(GetParam().name), GetParam().shown);
}

// Literals such as "\x9b" "2J" are split because a hex escape takes in every hex digit that
// follows, the 2 included.
const Case kCases[] = {
    {"plain", "tul0305.log", "tul0305.log"},
    {"windows_path", "C:\\logs\\tul 1996.zip", "C:\\logs\\tul 1996.zip"},
    {"literal_escape_text", "a\\x1b.log", "a\\x1b.log"},
    {"non_ascii", "j\xc3\xb6urnal-\xe2\x82\xac-\xf0\x9f\x93\x9c.log",
     "j\xc3\xb6urnal-\xe2\x82\xac-\xf0\x9f\x93\x9c.log"},
    {"newline_forging_a_line", "a.log\nzipnt: x.zip: stored b.log",
     "a.log\\x0azipnt: x.zip: stored b.log"},
    {"carriage_return", "evil\r", "evil\\x0d"},
    {"tab", "a\tb", "a\\x09b"},
    {"clear_screen", "\x1b[2J\x1b[H.log", "\\x1b[2J\\x1b[H.log"},
    {"retitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
    {"nul", std::string("a\0b", 3), "a\\x00b"},
    {"del", "a\x7f", "a\\x7f"},
    {"c1_csi", "a\xc2\x9b" "2J", "a\\xc2\\x9b2J"},
    {"c1_nel", "\xc2\x85", "\\xc2\\x85"},
    {"first_after_c1", "\xc2\xa0", "\xc2\xa0"},
    {"lone_continuation", "a\x80z", "a\\x80z"},
    {"raw_c1_byte", "\x9b" "2J", "\\x9b2J"},
    {"latin1", "j\xf6rg.log", "j\\xf6rg.log"},
    {"cut_short", "a\xe2\x82", "a\\xe2\\x82"},
    {"cut_by_ascii", "\xe2\x82z", "\\xe2\\x82z"},
    {"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong_three", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"past_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"highest", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"empty", "", ""},
};

// The one UTF-8 check of both programs: what the writer flags UTF-8 and the
// salvage accepts under that flag.  Controls are valid UTF-8.
TEST(ValidUtf8Test, ShortestFormsUpToU10FFFFOnly) {
  for (const char* valid : {"", "tul0305.log", "t\xc3\xbcl.log", "\xe6\x97\xa5\xe6\x9c\xac.log",
                            "\xf0\x9f\x98\x80", "a\nb\x1b\x7f", "\xc2\x85", "\xf4\x8f\xbf\xbf"})
    EXPECT_TRUE(text::valid_utf8(valid)) << text::printable(valid);
  // f4 90 80 80 decodes to 0x110000, one past the f4 8f bf bf accepted above.
  for (const char* invalid : {"j\xf6rg.log", "a\x80z", "a\xe2\x82", "\xe2\x82z", "\xc0\xaf",
                              "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
    EXPECT_FALSE(text::valid_utf8(invalid)) << text::printable(invalid);
}

INSTANTIATE_TEST_SUITE_P(Names, PrintableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.label; });

}  // namespace
