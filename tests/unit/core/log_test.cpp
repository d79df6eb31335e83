#include "core/log.h"

#include <gtest/gtest.h>

namespace {

TEST(LogEscape, ControlCharactersCannotStartAnotherLine) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"/api/ping", "/api/ping"},
      {"/a\nb", "/a\\nb"},
      {"/a\r\n[SECURITY] forged", "/a\\r\\n[SECURITY] forged"},
      {"tab\there", "tab\\there"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays as it is
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(logx::Escaped(c.in), c.want) << c.in;
}

}  // namespace
