// The pure rules of the site log views: log level guesses and the split of
// a log tail into kept pieces.

#include "services/site_log_service.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Words are tried in order of severity, not by their position in the line: "debugger attached,
// warn later" is "warn" although "debug" comes first. Case is ignored, and an access line stays
// "info" whatever words it holds.
TEST(SiteLogLevel, FirstMatchingWordWinsAnywhereInTheLine) {
  struct Case {
    const char* type;
    const char* line;
    const char* level;
  } cases[] = {
      {"access", "GET /error 500 critical", "info"},
      {"error", "PHP Warning: x", "warn"},
      {"error", "Critical failure", "error"},
      {"app", "EMERG: disk", "error"},
      {"app", "warning: errors ahead", "error"},  // error outranks warn
      {"build", "debugger attached, warn later", "warn"},
      {"build", "Debugger attached", "debug"},
      {"app", "all good", "info"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::inferLogLevel(c.type, c.line), c.level) << c.line;
}

// Leading newlines are stripped, later blank pieces stay, and the limit keeps the last pieces.
// "a\nb\nc\n" splits into "a", "b", "c" and "", so a limit of 2 leaves "c" and "". With partial
// set, the text up to the first newline is dropped; without a newline nothing remains.
TEST(SiteLogTail, SplitKeepsBlankPiecesAndDropsAPartialFirstLine) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string text;
    bool partial;
    size_t limit;
    V want;
  } cases[] = {
      {"a\nb\nc\n", false, 10, V{"a", "b", "c", ""}},
      {"a\nb\nc\n", false, 2, V{"c", ""}},
      {"\n\n\na\n\nb", false, 10, V{"a", "", "b"}},
      {"tail of x\nfull\n", true, 10, V{"full", ""}},
      {"partial", true, 10, V{}},
      {"", false, 10, V{""}},
      {"\n\n", false, 10, V{""}},
  };
  for (const auto& c : cases) EXPECT_EQ(services::SplitLogTail(c.text, c.partial, c.limit), c.want) << c.text;
}

}  // namespace
