/*
 * Checks how the SHUTDOWN_TIMEOUT setting becomes a duration, handing the loader a lookup function
 * in place of the process environment.
 */
#include "app/shutdown.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

core::Duration load(std::optional<std::string> value) {
  return app::LoadShutdownTimeout([&](const std::string& name) -> std::optional<std::string> {
    return name == "SHUTDOWN_TIMEOUT" ? value : std::nullopt;
  });
}

TEST(ShutdownTimeout, WholePositiveSecondsOrTheDefault) {
  using std::chrono::seconds;
  // Text that is not a plain positive whole number gives the default of 10 seconds: "2.5" is not
  // cut to 2.
  const std::map<std::optional<std::string>, core::Duration> cases{
      {std::nullopt, seconds(10)}, {"1", seconds(1)},   {"30", seconds(30)},
      {"0", seconds(10)},          {"-5", seconds(10)}, {"2.5", seconds(10)},
      {"10s", seconds(10)},        {" 3", seconds(10)}, {"99999999999", seconds(10)},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(load(value), want) << value.value_or("(unset)");
}

}  // namespace
