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

TEST(Utf8SequenceLength, RefusesWhatIsNotUTF8) {
  EXPECT_EQ(core::Utf8SequenceLength("a", 0), 1u);
  EXPECT_EQ(core::Utf8SequenceLength("\xC3\xBC", 0), 2u);
  EXPECT_EQ(core::Utf8SequenceLength("\xC0\xAF", 0), 0u);      // overlong "/"
  EXPECT_EQ(core::Utf8SequenceLength("\xED\xA0\x80", 0), 0u);  // surrogate
  EXPECT_EQ(core::Utf8SequenceLength("\xE2\x82", 0), 0u);      // cut short
  EXPECT_EQ(core::Utf8SequenceLength("\x80", 0), 0u);          // stray continuation
}

}  // namespace
