#include "name_pattern.h"

#include <gtest/gtest.h>

#include "name_rules.h"

namespace {

struct Case {
  const char* pattern;
  const char* name;
  bool matches;
};

class NamePattern : public ::testing::TestWithParam<Case> {};

TEST_P(NamePattern, MatchesAsTheShellDoes) {
  const Case& c = GetParam();
  EXPECT_EQ(zipnt::matches(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NamePattern,
    ::testing::Values(
        Case{"tul03*.log", "tul0305.log", true}, Case{"tul03*.log", "tul0405.log", false},
        Case{"tul03*.log", "tul03.log", true}, Case{"tul03*.log", "tul0305.log.1", false},
        Case{"*", "", true}, Case{"*", "anything/at all", true}, Case{"", "", true},
        Case{"", "a", false}, Case{"a", "", false},
        Case{"tul0?05.log", "tul0305.log", true}, Case{"tul0?05.log", "tul005.log", false},
        Case{"?", "\xc3\xbc", true},  // one character of two bytes
        Case{"??", "\xc3\xbc", false},
        Case{"j\xc3\xb6*", "j\xc3\xb6urnal.log", true},
        Case{"tul0[1-3]*", "tul0205.log", true}, Case{"tul0[1-3]*", "tul0405.log", false},
        Case{"tul0[!1-3]*", "tul0405.log", true}, Case{"tul0[^1-3]*", "tul0205.log", false},
        Case{"[]x]", "]", true}, Case{"[]x]", "x", true}, Case{"[]x]", "y", false},
        Case{"[!]]", "]", false}, Case{"[a-]", "-", true},
        Case{"[ab", "[ab", true},  // an unclosed set is itself
        Case{"[ab", "a", false}, Case{"[[a]", "a", true}, Case{"[[a]", "[", true},
        Case{"[a[b]", "[", true}, Case{"[!]", "[!]", true},  // "[!]" never closes: itself
        Case{"*[x", "ab[x", true}, Case{"[]", "[]", true}, Case{"[]]", "]", true},
        Case{"*.log", "a.log.log", true}, Case{"*a*b*c", "xaybzc", true},
        Case{"*a*b*c", "xaybz", false},
        Case{"a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        Case{"\xff*", "\xff" "x", true},  // a stray byte matches itself
        Case{"?", "\xff", true}, Case{"\xc3", "\xc3\xbc", false},
        // A plain name compares its characters from the first byte that
        // differs, which may lie within a character.
        Case{"j\xc3\xb6.log", "j\xc3\xb6.log", true}, Case{"j\xc3\xb6.log", "j\xc3\xbc.log", false},
        Case{"a\xc3", "a\xc3\xbc", false}, Case{"a\xc3\xbc", "a\xc3", false},
        Case{"tul0305.log", "tul0305.lo", false}, Case{"tul0305.lo", "tul0305.log", false},
        Case{"\xff\xfe", "\xff\xfe", true}, Case{"\xff\xfe", "\xff\xfd", false},
        // ...from that character's first byte: from the byte that differs,
        // "\xbc" and "\xf4\x90\x82\xbc" would decode alike.
        Case{"\xc3\xf4\x90\x82\xbc", "\xc3\xbc", false},
        // Characters, not bytes: a sequence spelt long is its code point.
        Case{"\xc1\xb4ul.log", "tul.log", true}, Case{"\xc1\xb4ul*", "tul.log", true},
        // Names compare byte for byte on Linux.
        Case{"TUL03*.LOG", "tul0305.log", false}, Case{"Tul0305.log", "tul0305.log", false}));

// Sets that never close, each '[' standing for itself, against a name of
// '[': every star's retry passes over each of them.  The time is the
// product of the lengths (here below 10^8 steps, a fraction of a second);
// looking for each set's end again at every step made it cubic (over
// 10^11 here, about a minute: beyond this suite's bound, CMakeLists.txt).
TEST(NamePattern, UnclosedSetsCostNoMoreThanTheProductOfTheLengths) {
  const std::string opens(6000, '[');
  EXPECT_FALSE(zipnt::matches("*" + opens + "x", std::string(12000, '[')));
  EXPECT_TRUE(zipnt::matches("*" + opens, std::string(12000, '[')));
  EXPECT_TRUE(zipnt::matches("*[!" + opens, "a[!" + opens));
  EXPECT_FALSE(zipnt::matches("*[!" + opens + "]", "a[!" + opens));  // closed: one character
}

TEST(NamePattern, WhatIsAPattern) {
  EXPECT_TRUE(zipnt::is_pattern("tul03*.log"));
  EXPECT_TRUE(zipnt::is_pattern("tul0?05.log"));
  EXPECT_TRUE(zipnt::is_pattern("tul0[3]05.log"));
  EXPECT_FALSE(zipnt::is_pattern("tul0305.log"));
  EXPECT_FALSE(zipnt::is_pattern("dir\\tul0305.log"));
}

TEST(NamePattern, CaseIsKeptOnLinux) {
  EXPECT_EQ(zipnt::fold_name_case('a'), static_cast<uint32_t>('a'));
  EXPECT_EQ(zipnt::fold_name_case(0xfc), 0xfcu);
}

}  // namespace
