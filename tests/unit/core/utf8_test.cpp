#include "core/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(LowerUTF8, LowersLettersOfEveryScriptAndKeepsWhatIsNotText) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"ABC.Txt", "abc.txt"},
      {"\xC3\x9C" "BER", "\xC3\xBC" "ber"},                   // Ü -> ü
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ -> σοφ
      {"\xD0\x96", "\xD0\xB6"},                               // Ж -> ж
      {"\xE2\x84\xAA", "k"},                                  // Kelvin sign -> k
      {"\xFF" "A\xC3", "\xFF" "a\xC3"},                       // invalid bytes stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::LowerUTF8(c.in), c.want) << c.in;
}

TEST(CutUTF8, NeverSplitsASequence) {
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},          {"abcd", 3, "abc"},         {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro}, {"ab" + emoji, 5, "ab"},    {"a" + emoji + "b", 5, "a" + emoji},
      {euro, 1, ""},              {euro, 0, ""},              
      // Not UTF-8: never more than three bytes are given up.
      {std::string(6, '\x80'), 4, "\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::CutUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(Utf8SequenceLength, RefusesWhatIsNotUTF8) {
  EXPECT_EQ(core::Utf8SequenceLength("a", 0), 1u);
  EXPECT_EQ(core::Utf8SequenceLength("\xC3\xBC", 0), 2u);
  EXPECT_EQ(core::Utf8SequenceLength("\xC0\xAF", 0), 0u);      // overlong "/"
  EXPECT_EQ(core::Utf8SequenceLength("\xED\xA0\x80", 0), 0u);  // surrogate
  EXPECT_EQ(core::Utf8SequenceLength("\xE2\x82", 0), 0u);      // cut short
  EXPECT_EQ(core::Utf8SequenceLength("\x80", 0), 0u);          // stray continuation
}

}  // namespace
