#include "core/text.h"

#include <cerrno>
#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(TrimSpace, DropsASCIIAndUnicodeSpacesAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {" \t\r\n\v\fa b\t", "a b"},
      {"\xC2\xA0" "x" "\xE3\x80\x80", "x"},           // NBSP, ideographic space
      {"\xE2\x80\xAF" "y" "\xC2\x85", "y"},           // narrow NBSP, NEL
      {"\xE2\x80\x8B" "z", "\xE2\x80\x8B" "z"},       // zero-width space is not white space
      {"\xA0" "w", "\xA0" "w"},                       // a lone continuation byte stays
      {"", ""},
      {" \xE2\x80\x80 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::TrimSpace(c.in), c.want) << c.in;
}

TEST(ParseInt64, TakesOnlyPlainDecimalsAndReportsRange) {
  EXPECT_EQ(core::ParseInt64("-9223372036854775808").value, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(core::ParseInt64("+9223372036854775807").status, core::IntParse::kOk);
  auto over = core::ParseInt64("9223372036854775808");
  EXPECT_EQ(over.status, core::IntParse::kRange);
  EXPECT_EQ(over.value, std::numeric_limits<int64_t>::max());
  for (std::string_view bad : {"", "-", " 1", "1 ", "0x1", "1_000", "99999999999999999999x"})
    EXPECT_EQ(core::ParseInt64(bad).status, core::IntParse::kSyntax) << bad;
}

TEST(ASCIICase, FoldsOnlyASCIILetters) {
  EXPECT_TRUE(core::EqualFoldASCII("Content-Disposition", "content-DISPOSITION"));
  EXPECT_FALSE(core::EqualFoldASCII("\xC3\x9C", "\xC3\xBC"));  // Ü and ü are not ASCII
  EXPECT_FALSE(core::EqualFoldASCII("ab", "abc"));
  EXPECT_EQ(core::LowerASCII("MiXeD-\xC3\x9C"), "mixed-\xC3\x9C");
  EXPECT_EQ(core::LowerFirst("Not a zip archive"), "not a zip archive");
}

TEST(ErrnoText, LowersTheFirstLetterButNotAnAcronym) {
  EXPECT_EQ(core::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(core::ErrnoText(EDOTDOT), "RFS specific error");
}

}  // namespace
