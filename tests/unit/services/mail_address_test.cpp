// The contact address of a certificate request: one mailbox, of which only
// the bare address goes on to the node agent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/mail_address.h"

namespace {

TEST(Mailbox, GivesTheBareAddress) {
  struct Case {
    const char* in;
    const char* address;
  };
  std::vector<Case> cases = {
      {"admin@example.com", "admin@example.com"},
      {"  admin@example.com\t", "admin@example.com"},
      {"Jane Doe <jane@example.com>", "jane@example.com"},
      {"\"Doe, Jane\" <jane@example.com>", "jane@example.com"},
      {"Jane Q. Doe <jane@example.com>", "jane@example.com"},
      {"J\xc3\xbcrgen <j@example.com>", "j@example.com"},
      {"<ops+certs@example.com>", "ops+certs@example.com"},
      {"ops@example.com (operations)", "ops@example.com"},
      {"\"first last\"@example.com", "\"first last\"@example.com"},
      {"a.b-c@sub.example.co.uk", "a.b-c@sub.example.co.uk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = services::ParseMailbox(c.in);
    // The assertion ends the test on an error, so the next line does not dereference a result that
    // holds no value.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.address);
  }
}

TEST(Mailbox, RefusesWhatIsNotOneMailbox) {
  struct Case {
    // A std::string rather than a char pointer, because one input contains a NUL byte. Its length
    // of 17 is passed explicitly; a pointer would end the text at "jane@exa".
    std::string in;
    const char* error;
  };
  // The text depends on where parsing stops. "jane" has neither an @ nor angle brackets and is
  // taken for a display name without its address, whereas the non-ASCII local part is reported as
  // a missing @ although one follows later. Anything left after a complete address, even a
  // semicolon or a NUL, counts as a second address.
  std::vector<Case> cases = {
      {"", "no address"},
      {"   ", "no address"},
      {"Jane Doe", "no angle-addr"},
      {"jane", "no angle-addr"},
      {"jane@", "no domain in address"},
      {"@example.com", "invalid local part in address"},
      {"jane@@example.com", "invalid domain in address"},
      {"jane@example..com", "invalid domain in address"},
      {"Jane <jane@example.com", "unclosed angle-addr"},
      {"a@example.com, b@example.com", "expected single address"},
      {"a@example.com b@example.com", "expected single address"},
      {"jane@[192.0.2.1]", "domain literals are not accepted"},
      {"\"jane@example.com", "unclosed quoted-string"},
      {"jane@example.com; rm -rf /", "expected single address"},
      {std::string("jane@exa\0mple.com", 17), "expected single address"},
      {"j\xc3\xa4ne@example.com", "missing @ in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = services::ParseMailbox(c.in);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text, c.error);
  }
}

// A second, narrower check for text that goes into a command. A quoted local part passes
// ParseMailbox above but is refused here.
TEST(Mailbox, OnlyPlainAddressesReachACommand) {
  for (auto ok : {"admin@example.com", "ops+certs@example.com", "first.last@sub.example.co.uk", "a_b%c-d@x.io",
                  "A1@Example.COM"})
    EXPECT_TRUE(services::CheckCommandSafeAddress(ok)) << ok;
  struct Case {
    const char* in;
    const char* error;
  };
  const char* kLocal = "the local part may only hold letters, digits and . _ % + -";
  const char* kShape = "the local part may not start with - or ., end with . or hold ..";
  const char* kDomain = "the domain is not a valid host name";
  std::vector<Case> cases = {
      {"\"first last\"@example.com", kLocal}, {"a`id`@example.com", kLocal},  {"$(reboot)@example.com", kLocal},
      {"a|b@example.com", kLocal},            {"a&b@example.com", kLocal},    {"o'neil@example.com", kLocal},
      {"{a}@example.com", kLocal},            {"a/b@example.com", kLocal},    {"a=b@example.com", kLocal},
      {"@example.com", kLocal},               {"-a@example.com", kShape},     {"--help@example.com", kShape},
      {"a@exa$mple.com", kDomain},            {"a@-x.example.com", kDomain},  {"a@x_y.example.com", kDomain},
      {"a@example.com.", kDomain},            {"a@", kDomain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto st = services::CheckCommandSafeAddress(c.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.error);
  }
}

}  // namespace
