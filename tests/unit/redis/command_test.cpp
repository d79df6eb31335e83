/*
 * Checks how commands are encoded for the Redis protocol and how arguments become text.
 */
#include "redis/command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace redis::detail {
namespace {

using namespace std::literals;

TEST(AppendCommand, EncodesArgumentsBinarySafe) {
  std::string out;
  std::vector<std::string> set{"SET", "k\0"s, "a\r\nb"};
  std::vector<std::string> get{"GET", ""};
  AppendCommand(out, set);
  AppendCommand(out, get);
  // Lengths count bytes: k and its NUL make 2, and a, CR, LF, b make 4. The second command is
  // appended after the first, not written over it.
  EXPECT_EQ(out,
            "*3\r\n$3\r\nSET\r\n$2\r\nk\0\r\n$4\r\na\r\nb\r\n"
            "*2\r\n$3\r\nGET\r\n$0\r\n\r\n"s);
}

TEST(ToArg, WritesIntegersInDecimalAndKeepsText) {
  EXPECT_EQ(ToArg(int64_t{-15}), "-15");
  EXPECT_EQ(ToArg(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(ToArg(uint32_t{86400}), "86400");
  EXPECT_EQ(ToArg("EX"), "EX");
  EXPECT_EQ(ToArg("a\0b"sv), "a\0b"s);
}

}  // namespace
}  // namespace redis::detail
