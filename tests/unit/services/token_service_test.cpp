/*
 * Drives a live TokenService from both ends: tokens it issues are split and decoded by hand to pin
 * their exact wire form, and tokens built by hand go to its validators to pin which are accepted
 * and with what error text. Access tokens are signed with HMAC under kSecret, so signRaw and
 * signHS can make them without the service; refresh tokens need the service's own RSA key, which
 * signRefresh borrows. The fixture builds one service before its first test and its tests share
 * it. The construction tests build their own.
 */
#include "services/token_service.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>

#include "core/encoding.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"

namespace services {

using namespace std::chrono_literals;

namespace {

// The fixture's service is built with this same secret, which is why tokens from signRaw and
// signHS verify unless a case passes another one.
constexpr std::string_view kSecret = "unit-test-secret";

// Keeps empty pieces, so "a.b." gives "a", "b" and "", and an empty input gives one empty piece.
// The pieces are views into s and must not outlive its storage.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t pos = s.find(sep, start);
    // At the last piece pos is npos, so the count is far larger than what is left, and substr cuts
    // it to the end of s.
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// A segment that does not decode is recorded as a failure but does not end the test; the caller
// goes on with an empty string.
std::string decodeSegment(std::string_view seg) {
  auto raw = core::Base64Decode(seg, core::B64::kUrlRaw);
  EXPECT_TRUE(raw) << seg;
  return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

// Boost.JSON objects iterate in insertion order, so comparing this list with an expected one
// checks the order of the keys as well as their presence.
std::vector<std::string> keysOf(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// The doubled braces are fmt escapes for single ones. For HS256 this gives the very text the
// service is expected to put in its own access token header.
std::string headerFor(std::string_view alg) {
  return fmt::format(R"({{"alg":"{}","typ":"JWT"}})", alg);
}

// A token signed under an HMAC secret, from raw header and payload texts.
std::string signRaw(jwt::Alg alg, std::string_view header, std::string_view payload,
                    std::string_view secret = kSecret) {
  auto key = jwt::HmacKey::New(secret);
  // The signature covers the encoded header and payload joined together, so the one input string
  // goes both to Sign and into the finished token.
  std::string input = jwt::SigningInput(header, payload);
  return jwt::Compact(input, *key->Sign(alg, input));
}

// The header names the same algorithm that signs. Cases that need an odd header or a payload that
// is no object call signRaw directly.
std::string signHS(jwt::Alg alg, const boost::json::object& payload,
                   std::string_view secret = kSecret) {
  return signRaw(alg, headerFor(jwt::AlgName(alg)), json::Serialize(payload), secret);
}

// An empty optional leaves its key out altogether instead of writing null, which is what the case
// without exp relies on.
boost::json::object claimsWith(std::optional<int64_t> exp, std::optional<int64_t> nbf) {
  boost::json::object o;
  o["user_id"] = "6f1c1f0e-7a55-4d7c-9a43-2b7b1b6f0c11";
  o["username"] = "alice";
  o["roles"] = boost::json::array{"system_admin"};
  o["sid"] = "0d5b8c3e-52a4-4f0e-9d0e-5d8c2b1a7e44";
  o["totp_verified"] = false;
  if (exp) o["exp"] = *exp;
  if (nbf) o["nbf"] = *nbf;
  return o;
}

}  // namespace

// GoogleTest makes a new fixture object for each test, so the service is held in a static member
// and built once for the suite. Tests must not leave it changed for the next one.
class TokenServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // These lifetimes are where the expected numbers come from: 15 minutes is 900 seconds, and 168
    // hours is 168 * 3600 = 604800 seconds.
    auto s = TokenService::NewTokenService(std::string(kSecret), "quelmarin", 15min, 168h);
    ASSERT_TRUE(s) << s.error().text;
    svc_ = std::move(*s);
  }
  // Releases the service when the suite ends instead of at static destruction, after main.
  static void TearDownTestSuite() { svc_.reset(); }

  // A refresh token signed with the service's own RSA key.
  static std::string signRefresh(const TokenService& s, jwt::Alg alg,
                                 const boost::json::object& payload) {
    std::string input = jwt::SigningInput(headerFor(jwt::AlgName(alg)), json::Serialize(payload));
    auto sig = s.keyPair_.Sign(alg, input);
    // ASSERT macros need a function returning void, so a failed signing is only recorded here and
    // an empty signature goes into the token.
    EXPECT_TRUE(sig);
    // The part before the first dot can be fixed text, because ExtractSessionID does not judge it;
    // RefreshTokenSessionExtraction shows that with an altered one.
    return "cmFuZG9tIHBhcnQ=." + jwt::Compact(input, sig ? *sig : std::string());
  }

  static inline std::unique_ptr<TokenService> svc_;
};

// Clients read these tokens and the JSON reply, so key order, header text and number types are all
// pinned here, not just the values.
TEST_F(TokenServiceTest, PairHasTheDocumentedWireForm) {
  auto pair = svc_->GenerateTokenPair("6f1c1f0e-7a55-4d7c-9a43-2b7b1b6f0c11", "alice",
                                      "alice@example.com", true, {"system_admin", "user"});
  ASSERT_TRUE(pair) << pair.error().text;
  EXPECT_EQ(pair->TokenType, "Bearer");
  EXPECT_EQ(pair->ExpiresIn, 900);
  EXPECT_EQ(keysOf(ToJson(*pair)),
            (std::vector<std::string>{"access_token", "refresh_token", "token_type", "expires_in"}));

  auto access = split(pair->AccessToken, '.');
  ASSERT_EQ(access.size(), 3u);
  EXPECT_EQ(decodeSegment(access[0]), R"({"alg":"HS256","typ":"JWT"})");
  auto claims = boost::json::parse(decodeSegment(access[1])).as_object();
  // The email key is expected because an address was given; NoEmailOmitsTheKeyAndNoRolesIsNull
  // covers the other case.
  EXPECT_EQ(keysOf(claims),
            (std::vector<std::string>{"user_id", "username", "email", "roles", "sid",
                                      "totp_verified", "iss", "sub", "exp", "nbf", "iat", "jti"}));
  EXPECT_EQ(claims["roles"].as_array(), (boost::json::array{"system_admin", "user"}));
  EXPECT_EQ(claims["totp_verified"], true);
  EXPECT_EQ(claims["iss"], "quelmarin");
  EXPECT_EQ(claims["sub"], "6f1c1f0e-7a55-4d7c-9a43-2b7b1b6f0c11");
  // The type is checked first because as_int64 throws on any other kind, and because the claim has
  // to be a whole number and not a float.
  ASSERT_TRUE(claims["exp"].is_int64());
  EXPECT_EQ(claims["exp"].as_int64() - claims["iat"].as_int64(), 900);
  EXPECT_EQ(claims["nbf"], claims["iat"]);
  std::string jti(claims["jti"].as_string());
  // Getting the same text back means the identifier was already in canonical form.
  EXPECT_EQ(core::CanonicalUUID(jti), jti);
  // Index 14 is the first digit of the third group (8 digits, a dash, 4 digits, a dash), which
  // holds the UUID version; 4 means a random one.
  EXPECT_EQ(jti[14], '4');

  // Random part with padding, ".", then an RS256 JWT.
  auto refresh = split(pair->RefreshToken, '.');
  // Three dots in all: one after the random part and two inside the JWT. The random part can
  // therefore hold no dot of its own.
  ASSERT_EQ(refresh.size(), 4u);
  // 44 characters ending in a single "=" is padded Base64 of 32 bytes: ten full groups of three
  // bytes make 40 characters, and the last two bytes make three more and the padding.
  EXPECT_EQ(refresh[0].size(), 44u);
  EXPECT_EQ(refresh[0].back(), '=');
  EXPECT_EQ(decodeSegment(refresh[1]), R"({"alg":"RS256","typ":"JWT"})");
  auto rclaims = boost::json::parse(decodeSegment(refresh[2])).as_object();
  // The refresh claims come in alphabetical order, unlike those of the access token.
  EXPECT_EQ(keysOf(rclaims), (std::vector<std::string>{"exp", "iat", "iss", "jti", "sid", "sub"}));
  EXPECT_EQ(rclaims["exp"].as_int64() - rclaims["iat"].as_int64(), 168 * 3600);
  // The shared sid ties both tokens to one session, while each token has its own jti.
  EXPECT_EQ(rclaims["sid"], claims["sid"]);
  EXPECT_NE(rclaims["jti"], claims["jti"]);
}

TEST_F(TokenServiceTest, NoEmailOmitsTheKeyAndNoRolesIsNull) {
  auto pair = svc_->GenerateTokenPair("u-1", "bob", "", false, {});
  ASSERT_TRUE(pair) << pair.error().text;
  // The vector from split is a temporary, but its views point into pair->AccessToken, which is
  // still alive when the segment is decoded.
  auto claims = boost::json::parse(decodeSegment(split(pair->AccessToken, '.')[1])).as_object();
  EXPECT_FALSE(claims.contains("email"));
  // This has to come before the null check: operator[] on a mutable Boost.JSON object inserts a
  // null for a missing key, so is_null alone would also pass when roles was left out.
  ASSERT_TRUE(claims.contains("roles"));
  EXPECT_TRUE(claims["roles"].is_null());
}

TEST_F(TokenServiceTest, IssuedAccessTokenValidatesToItsClaims) {
  auto pair = svc_->GenerateTokenPair("6f1c1f0e-7a55-4d7c-9a43-2b7b1b6f0c11", "alice",
                                      "alice@example.com", true, {"system_admin"});
  ASSERT_TRUE(pair);
  auto c = svc_->ValidateAccessToken(pair->AccessToken);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->UserID, "6f1c1f0e-7a55-4d7c-9a43-2b7b1b6f0c11");
  EXPECT_EQ(c->Username, "alice");
  EXPECT_EQ(c->Email, "alice@example.com");
  EXPECT_EQ(c->Roles, std::vector<std::string>{"system_admin"});
  EXPECT_TRUE(c->TOTPVerified);
  EXPECT_EQ(c->Issuer, "quelmarin");
  EXPECT_EQ(c->Subject, c->UserID);
  // All three are tested before they are dereferenced below.
  ASSERT_TRUE(c->ExpiresAt && c->IssuedAt && c->NotBefore);
  EXPECT_EQ(*c->ExpiresAt - *c->IssuedAt, 900);
  // The session read from the refresh token must match the one in the access token, although the
  // two are signed with different keys.
  EXPECT_EQ(svc_->ExtractSessionID(pair->RefreshToken), c->SessionID);
}

TEST_F(TokenServiceTest, AccessTokenValidationTable) {
  // Read once, so the cases are placed around one instant. The margins of 30 and 60 seconds must
  // outlast the whole table, or a "not valid yet" token would become valid and an accepted one
  // would expire.
  const int64_t now = core::Time::Now().sec;
  auto pair = svc_->GenerateTokenPair("u-1", "alice", "", false, {});
  ASSERT_TRUE(pair);
  auto issued = split(pair->AccessToken, '.');
  // Without the random part this is a complete, correctly signed RS256 JWT, so the algorithm is
  // the reason to refuse it as an access token.
  std::string rsSigned = pair->RefreshToken.substr(pair->RefreshToken.find('.') + 1);

  std::string tamperedSig = pair->AccessToken;
  // Picks a letter that differs from the present one, so the token always changes. The last
  // character is avoided because 43 Base64 characters hold 258 bits for a 256-bit signature, and
  // its two spare bits could change without altering the signature bytes.
  tamperedSig[tamperedSig.size() - 10] = tamperedSig[tamperedSig.size() - 10] == 'A' ? 'B' : 'A';
  // Keeps the issued header and signature and swaps only the payload, so the signature check has
  // to notice.
  std::string forgedPayload = std::string(issued[0]) + "." +
                              jwt::EncodeSegment(R"({"user_id":"u-1","username":"mallory"})") +
                              "." + std::string(issued[2]);
  boost::json::object floatExp = claimsWith(std::nullopt, std::nullopt);
  // Stored as a double, unlike the integer claims elsewhere, and far in the future so that expiry
  // cannot be the deciding factor.
  floatExp["exp"] = 1e10;
  boost::json::object textExp = claimsWith(std::nullopt, std::nullopt);
  textExp["exp"] = std::to_string(now + 60);
  boost::json::object badRoles = claimsWith(now + 60, std::nullopt);
  badRoles["roles"] = "system_admin";
  // A thousand arrays nested in one another; the parser has to turn this into the ordinary decode
  // error.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // The closing dot leaves an empty third segment, so the token passes the segment count and is
  // refused for its algorithm.
  std::string none = jwt::EncodeSegment(headerFor("none")) + "." +
                     jwt::EncodeSegment(json::Serialize(claimsWith(now + 60, std::nullopt))) + ".";

  using jwt::Alg;
  // The whole text is compared because many errors share a prefix. Two boundaries are worth
  // knowing: exp equal to the current second already counts as expired, and 100000 letters
  // followed by ".." still make three segments, so that token is refused for its length and not
  // for its segment count.
  struct Case {
    const char* name;
    std::string token;
    const char* error;  // nullptr: accepted; otherwise the whole error text
  } cases[] = {
      {"HS256, expiring in a minute", signHS(Alg::kHS256, claimsWith(now + 60, now)), nullptr},
      {"HS384", signHS(Alg::kHS384, claimsWith(now + 60, std::nullopt)), nullptr},
      {"HS512", signHS(Alg::kHS512, claimsWith(now + 60, std::nullopt)), nullptr},
      {"no exp at all", signHS(Alg::kHS256, claimsWith(std::nullopt, std::nullopt)), nullptr},
      {"exp as an integral float", signHS(Alg::kHS256, floatExp), nullptr},
      {"expired one second ago", signHS(Alg::kHS256, claimsWith(now - 1, std::nullopt)),
       "invalid token: token has invalid claims: token is expired"},
      {"exp is the current second", signHS(Alg::kHS256, claimsWith(now, std::nullopt)),
       "invalid token: token has invalid claims: token is expired"},
      {"nbf in the future", signHS(Alg::kHS256, claimsWith(now + 60, now + 30)),
       "invalid token: token has invalid claims: token is not valid yet"},
      {"exp as text", signHS(Alg::kHS256, textExp),
       "invalid token: token is malformed: invalid type for claim \"exp\""},
      {"roles as text", signHS(Alg::kHS256, badRoles),
       "invalid token: token is malformed: invalid type for claim \"roles\""},
      {"alg none", none, "invalid token: unexpected signing method: none"},
      {"RS256 signed", rsSigned, "invalid token: unexpected signing method: RS256"},
      {"no alg", signRaw(Alg::kHS256, R"({"typ":"JWT"})", "{}"),
       "invalid token: token is unverifiable: signing method (alg) is unspecified"},
      {"other secret", signHS(Alg::kHS256, claimsWith(now + 60, std::nullopt), "other-secret"),
       "invalid token: token signature is invalid"},
      {"tampered signature", tamperedSig, "invalid token: token signature is invalid"},
      {"tampered payload", forgedPayload, "invalid token: token signature is invalid"},
      {"payload not an object", signRaw(Alg::kHS256, headerFor("HS256"), "[1,2]"),
       "invalid token: token is malformed: could not JSON decode claim"},
      {"deeply nested payload", signRaw(Alg::kHS256, headerFor("HS256"), deep),
       "invalid token: token is malformed: could not JSON decode claim"},
      {"header not base64", "e!J.e30.", "invalid token: token is malformed: could not base64 decode "
                                       "header: illegal base64 data at input byte 1"},
      {"two segments", "abc.def",
       "invalid token: token is malformed: token contains an invalid number of segments"},
      {"four segments", pair->AccessToken + ".x",
       "invalid token: token is malformed: token contains an invalid number of segments"},
      {"empty", "", "invalid token: token is malformed: token contains an invalid number of segments"},
      {"huge", std::string(100000, 'a') + "..", "invalid token: token is malformed: token is too long"},
  };
  for (const auto& c : cases) {
    auto got = svc_->ValidateAccessToken(c.token);
    if (c.error == nullptr) {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // on an accepted token.
      EXPECT_TRUE(got) << c.name << ": " << got.error().text;
    } else {
      // Stops the test here, because error() below can be read only when validation failed.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
  }
}

TEST_F(TokenServiceTest, RefreshTokenSessionExtraction) {
  auto pair = svc_->GenerateTokenPair("u-1", "alice", "", false, {});
  ASSERT_TRUE(pair);
  auto sid = svc_->ExtractSessionID(pair->RefreshToken);
  ASSERT_TRUE(sid) << sid.error().text;
  EXPECT_EQ(core::CanonicalUUID(*sid), *sid);

  // Only the stored hash comparison catches a changed random part.
  std::string altered = pair->RefreshToken;
  // Choosing between two letters makes sure the first character really changes.
  altered[0] = altered[0] == 'x' ? 'y' : 'x';
  EXPECT_EQ(svc_->ExtractSessionID(altered), *sid);

  // Built from the same secret, issuer and lifetimes as the shared service, so what makes its
  // refresh tokens foreign is the RSA key pair.
  auto other = TokenService::NewTokenService(std::string(kSecret), "quelmarin", 15min, 168h);
  ASSERT_TRUE(other);
  auto foreign = (*other)->GenerateTokenPair("u-1", "alice", "", false, {});
  ASSERT_TRUE(foreign);

  const int64_t now = core::Time::Now().sec;
  boost::json::object good{{"exp", now + 60}, {"sid", "s-1"}};
  boost::json::object noSid{{"exp", now + 60}, {"sub", "u-1"}};
  boost::json::object numericSid{{"exp", now + 60}, {"sid", 7}};
  boost::json::object expired{{"exp", now - 1}, {"sid", "s-1"}};
  // Has no exp at all, so nbf alone has to cause the refusal.
  boost::json::object early{{"nbf", now + 60}, {"sid", "s-1"}};
  // This text still contains dots, so it gets past the format check that turns away the case
  // without any dot and fails as a token instead.
  std::string jwtPart = pair->RefreshToken.substr(pair->RefreshToken.find('.') + 1);

  using jwt::Alg;
  // Exactly one of want and error is null in each row. Signature, algorithm and time failures all
  // share one text, unlike the detailed errors for access tokens; the HMAC row is refused even
  // though it is signed under the service's own secret.
  struct Case {
    const char* name;
    std::string token;
    const char* want;   // session id, when accepted
    const char* error;  // otherwise the whole error text
  } cases[] = {
      {"RS384", signRefresh(*svc_, Alg::kRS384, good), "s-1", nullptr},
      {"RS512", signRefresh(*svc_, Alg::kRS512, good), "s-1", nullptr},
      {"bare JWT without random part", jwtPart, nullptr, "invalid refresh token"},
      {"no dot at all", "bm9kb3Q", nullptr, "invalid refresh token format"},
      {"another instance's key", foreign->RefreshToken, nullptr, "invalid refresh token"},
      {"HMAC signed", "r." + signHS(Alg::kHS256, good), nullptr, "invalid refresh token"},
      {"expired", signRefresh(*svc_, Alg::kRS256, expired), nullptr, "invalid refresh token"},
      {"not valid yet", signRefresh(*svc_, Alg::kRS256, early), nullptr, "invalid refresh token"},
      {"tampered signature", pair->RefreshToken.substr(0, pair->RefreshToken.size() - 6) + "AAAAAA",
       nullptr, "invalid refresh token"},
      {"no sid", signRefresh(*svc_, Alg::kRS256, noSid), nullptr, "session ID not found"},
      {"sid not text", signRefresh(*svc_, Alg::kRS256, numericSid), nullptr, "session ID not found"},
  };
  for (const auto& c : cases) {
    auto got = svc_->ExtractSessionID(c.token);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
  }
}

TEST_F(TokenServiceTest, HashTokenIsUrlSafeSha256WithPadding) {
  // A known SHA-256 answer. The "-" and "_" in it show the URL alphabet, where standard Base64
  // would have "+" and "/".
  EXPECT_EQ(TokenService::HashToken("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=");
  auto pair = svc_->GenerateTokenPair("u-1", "alice", "", false, {});
  ASSERT_TRUE(pair);
  std::string h = TokenService::HashToken(pair->RefreshToken);
  EXPECT_EQ(h.size(), 44u);
  EXPECT_EQ(h.back(), '=');
  EXPECT_NE(h, TokenService::HashToken(pair->RefreshToken + "x"));
}

TEST_F(TokenServiceTest, ConcurrentUseFromManyThreads) {
  // The threads only count failures and the main thread checks the sum once: 4 threads with 50
  // rounds each make 200 pairs.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures by reference, so the joins below must finish before failures goes out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto pair = svc_->GenerateTokenPair("u-1", "alice", "", false, {"user"});
        if (!pair) {
          ++failures;
          continue;
        }
        auto claims = svc_->ValidateAccessToken(pair->AccessToken);
        auto sid = svc_->ExtractSessionID(pair->RefreshToken);
        if (!claims || !sid || claims->SessionID != *sid) ++failures;
        // A spoiled token must be refused under load too, which runs the failure path alongside
        // successful checks in other threads.
        if (svc_->ValidateAccessToken(pair->AccessToken + "x")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(TokenServiceConstruction, ExpiresInIsTheAccessLifetimeInWholeSeconds) {
  // Fractions of a second are dropped, not rounded: 999ms gives 0, and 90900ms is 90.9 seconds and
  // gives 90.
  struct Case {
    core::Duration access;
    int64_t want;
  } cases[] = {{15min, 900}, {999ms, 0}, {90900ms, 90}};
  for (const auto& c : cases) {
    auto svc = TokenService::NewTokenService("s", "i", c.access, 1h);
    ASSERT_TRUE(svc) << svc.error().text;
    auto pair = (*svc)->GenerateTokenPair("u", "n", "", false, {});
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->ExpiresIn, c.want) << c.access.count();
  }
}

// The error appears at construction, so no service exists that could sign with an empty key.
TEST(TokenServiceConstruction, EmptySecretIsRefused) {
  auto svc = TokenService::NewTokenService("", "quelmarin", 15min, 1h);
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().text, "JWT secret: HMAC key is empty");
}

}  // namespace services
