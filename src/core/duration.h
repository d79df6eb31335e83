#pragma once
// Durations with nanosecond resolution and their text form: an optional sign,
// then groups of a decimal number (optional fraction) and a unit among "ns",
// "us" (or "µs"), "ms", "s", "m", "h"; the bare "0" is zero.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);

// The same text form with the most fitting unit: "1.234567ms", "5s",
// "1m30s", "2h0m0s", "0s".
std::string FormatDuration(Duration d);

}  // namespace core
