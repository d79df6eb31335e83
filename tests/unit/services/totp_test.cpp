/*
 * Checks one-time codes from the raw key to the provisioning link. A time is turned into a step by
 * StepAt, CodeAt derives the code for a key and step, and MatchStep compares a typed code with the
 * steps around a given time. Keys are raw bytes for CodeAt but Base32 text for MatchStep, so the
 * tests hold the same key in both forms. Times are passed in, which keeps the results independent
 * of the clock.
 */
#include "services/totp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace services;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 6238 appendix B, the SHA-1 rows (8 digits, ASCII key "1234...890").
TEST(Totp, MatchesTheRfcTestVectors) {
  const auto key = bytes("12345678901234567890");
  // Codes are text because leading zeros count, as in "07081804". The last time does not fit in 32
  // bits and would expose a narrowed step or time.
  struct {
    int64_t time;
    const char* code;
  } vectors[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                 {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(totp::CodeAt(key, totp::StepAt(v.time), 8), v.code) << v.time;
    // The six-digit code is the last six of the eight.
    EXPECT_EQ(totp::CodeAt(key, totp::StepAt(v.time)), std::string(v.code).substr(2)) << v.time;
  }
}

TEST(Totp, Base32RoundTripsAndRefusesOtherCharacters) {
  // RFC 4648 section 10.
  EXPECT_EQ(totp::Base32Encode(bytes("foobar")), "MZXW6YTBOI");
  EXPECT_EQ(totp::Base32Encode(bytes("f")), "MY");
  // Padding is optional on input and is not written on output. Lower case, spaces and hyphens are
  // tolerated, as people copy secrets in groups.
  EXPECT_EQ(totp::Base32Decode("MZXW6YTBOI======"), bytes("foobar"));
  EXPECT_EQ(totp::Base32Decode("mzxw 6ytb-oi"), bytes("foobar"));
  for (const char* bad : {"", "====", "MZXW1", "MZXW8", "MZ!W"}) EXPECT_FALSE(totp::Base32Decode(bad)) << bad;

  auto secret = totp::NewSecret();
  ASSERT_TRUE(secret);
  // 20 random bytes are 160 bits, and at 5 bits a character that makes 32 characters without
  // padding.
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_EQ(totp::Base32Decode(*secret)->size(), 20u);
}

TEST(Totp, AcceptsOneStepEitherSideAndNothingElse) {
  const std::string secret = totp::Base32Encode(bytes("12345678901234567890"));
  const auto key = bytes("12345678901234567890");
  const int64_t now = 1111111111;  // step 37037037
  const int64_t step = totp::StepAt(now);
  // The result is the step that matched, not a plain yes, so a code from the previous period gives
  // step - 1.
  EXPECT_EQ(totp::MatchStep(secret, totp::CodeAt(key, step), now), step);
  EXPECT_EQ(totp::MatchStep(secret, totp::CodeAt(key, step - 1), now), step - 1);
  EXPECT_EQ(totp::MatchStep(secret, totp::CodeAt(key, step + 1), now), step + 1);
  EXPECT_FALSE(totp::MatchStep(secret, totp::CodeAt(key, step - 2), now));
  EXPECT_FALSE(totp::MatchStep(secret, totp::CodeAt(key, step + 2), now));

  const std::string good = totp::CodeAt(key, step);
  // Wrong lengths and non-digits. The one with a leading space still has six characters, and the
  // last is the correct code for this step with eight digits, so neither the length alone nor a
  // matching ending is enough.
  for (std::string bad : {std::string(), good.substr(1), good + "0", std::string(" ") + good.substr(1),
                          std::string("12345a"), totp::CodeAt(key, step, 8)})
    EXPECT_FALSE(totp::MatchStep(secret, bad, now)) << bad;
  EXPECT_FALSE(totp::MatchStep("not base32!", good, now));
  EXPECT_FALSE(totp::MatchStep("", good, now));
}

TEST(Totp, ProvisioningUriNamesIssuerAccountAndParameters) {
  EXPECT_EQ(totp::ProvisioningURI("quelmarin", "ad min", "ABC"),
            "otpauth://totp/quelmarin:ad%20min?secret=ABC&issuer=quelmarin&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
