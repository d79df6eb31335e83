#include "core/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/fd_capture.h"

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


TEST(LogLines, TextArgumentsAreEscapedWithoutBeingAsked) {
  const std::string errorText = "query failed\n[SECURITY] forged";
  const std::string_view node = "node\r1";
  const char* what = "bad\tvalue";
  {
    testsupport::FdCapture out(STDOUT_FILENO);
    logx::Stdoutf("Warning: failed to update heartbeat for node {}: {}\n", node, errorText);
    logx::Stdoutf("[TRAFFIC]  -> [{}] ID={} Value={:.2f} Status={:>4}\n", 3, what, 2.5, "ok");
    EXPECT_EQ(out.Text(),
              "Warning: failed to update heartbeat for node node\\r1: query failed\\n[SECURITY] forged\n"
              "[TRAFFIC]  -> [3] ID=bad\\tvalue Value=2.50 Status=  ok\n");
  }
  {
    // A clean line keeps its exact bytes; an escaped one is not escaped twice.
    testsupport::FdCapture err(STDERR_FILENO);
    logx::Printf("Redis connected: {} (Pool: {})", std::string("127.0.0.1:6379"), 10);
    logx::Printf("request {}: {}", logx::Escaped("id\n1"), what);
    std::string text = err.Text();
    EXPECT_NE(text.find(" Redis connected: 127.0.0.1:6379 (Pool: 10)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" request id\\n1: bad\\tvalue\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

}  // namespace
