/*
 * Checks how QueryInt reads an integer parameter with a default of 20: only a missing one takes
 * the default, malformed text gives 0, and a number beyond int64_t is held at the nearest limit.
 */
#include "controllers/user_controller.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(UserListPaging, ParsesLikeADecimalInteger) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::optional<std::string> in;
    int64_t want;
  } cases[] = {
      {std::nullopt, 20},  // absent: the default
      {"", 0},             // present but empty
      {"50", 50},
      {"+7", 7},
      {"-5", -5},  // reaches the database, which refuses it
      {"abc", 0},
      {"12abc", 0},
      {"1.5", 0},
      {" 3", 0},
      {"-", 0},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(controllers::QueryInt(c.in, 20), c.want) << c.in.value_or("<absent>");
}

}  // namespace
