/*
 * Exercises password hashing from the stored text back to the verdict, along with password
 * generation, the coroutine variants and the reuse of Argon2 memory. Two helpers make inexpensive
 * Argon2id and bcrypt hashes, and a third alters one piece of such a text to build malformed ones.
 * The verification table feeds these to a service with default settings, so the costs must come
 * from the hash itself. The key length is the exception: it comes from the service's
 * configuration. The later tests share one service between threads, wait for its idle memory to
 * drop to zero, and run the awaitable calls on an io_context.
 */
#include "services/password_service.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace services {
namespace {

// Cheap settings for hashes that only feed verification tests; the verifier
// reads the parameters back from the text.
PasswordConfig cheapConfig(uint32_t keyLen = 32) {
  PasswordConfig c;
  c.Argon2Time = 1;
  // The unit is KiB. Argon2 needs at least 8 KiB per lane, so two lanes need 16 and 256 leaves
  // ample room.
  c.Argon2Memory = 256;
  c.Argon2Threads = 2;
  c.Argon2KeyLen = keyLen;
  return c;
}

// Makes a bcrypt hash at cost 4, the lowest bcrypt allows. With no random bytes passed in,
// libxcrypt draws the salt itself. A failure at either step gives an empty string, which the
// prefix assertion in VerifyTable catches.
std::string bcryptHash(const char* password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", 4, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  // The structure must start zeroed, because libxcrypt looks in it for state from an earlier call.
  crypt_data data{};
  const char* out = crypt_rn(password, setting, &data, sizeof data);
  // The result points into the local crypt_data, so it has to be copied before the function
  // returns.
  return out ? std::string(out) : std::string();
}

// Works on its own copy, so the base hash stays usable for the next case. When the pattern is
// absent the text comes back unchanged; a mistyped pattern would then test the intact hash, which
// goes unnoticed in a case that expects a match.
std::string replaceFirst(std::string s, std::string_view from, std::string_view to) {
  size_t pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

TEST(PasswordService, HashHasTheStoredFormAndFreshSalt) {
  PasswordService svc{PasswordConfig{}};
  auto a = svc.HashPassword("correct horse");
  auto b = svc.HashPassword("correct horse");
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;
  // The prefix takes 31 characters, the salt 22, the separator 1 and the key 43, which makes 97.
  // This also puts the separator at index 53.
  EXPECT_EQ(a->size(), 97u);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << *a;
  // 16-byte salt and 32-byte key in standard Base64 without padding.
  auto salt = a->substr(31, 22);
  EXPECT_EQ((*a)[53], '$');
  // The search starts at 31 because the parameter pieces before it contain "=" themselves. A hit
  // would mean padding or the URL-safe alphabet.
  EXPECT_EQ(a->find_first_of("=-_", 31), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_NE(salt, b->substr(31, 22));
  EXPECT_TRUE(svc.VerifyPassword("correct horse", *a));
  EXPECT_TRUE(svc.VerifyPassword("correct horse", *b));
  auto wrong = svc.VerifyPassword("correct horsE", *a);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "password mismatch");
}

TEST(PasswordService, VerifyTable) {
  // The defaults differ from the cheap settings in memory, time and threads, so a match below is
  // possible only if those are read from the stored text.
  PasswordService verifier{PasswordConfig{}};
  const std::string cheap = *PasswordService(cheapConfig()).HashPassword("s3cret");
  // The verifier is configured for 32-byte keys, so this 16-byte key ends as a mismatch even with
  // the right password, and not as a format error.
  const std::string shortKey = *PasswordService(cheapConfig(16)).HashPassword("s3cret");
  const std::string bcrypt = bcryptHash("s3cret");
  ASSERT_TRUE(bcrypt.starts_with("$2a$04$")) << "libxcrypt did not make a $2a$ hash";

  // Some cases sit right at a limit. Two lanes need 16 KiB, so m=15 is refused. A valid text
  // splits at "$" into six pieces, the first one empty, so cutting the last or adding "$x" gives
  // five or seven. An unpadded key has 43 characters, which puts an added "=" at byte 43.
  struct Case {
    const char* name;
    // Holds a NUL in one case, so the length of 11 is given there explicitly (6 + 1 + 4).
    std::string password;
    std::string hash;
    const char* error;  // nullptr: must match
  } cases[] = {
      {"other memory and time", "s3cret", cheap, nullptr},
      {"wrong password", "s3cret!", cheap, "password mismatch"},
      {"version piece ignored", "s3cret", replaceFirst(cheap, "v=19", "v=16"), nullptr},
      {"stored key of 16 bytes", "s3cret", shortKey, "password mismatch"},
      {"bcrypt match", "s3cret", bcrypt, nullptr},
      {"bcrypt mismatch", "s3creT", bcrypt, "bcrypt: password mismatch"},
      {"bcrypt NUL cuts nothing short", std::string("s3cret\0tail", 11), bcrypt,
       "bcrypt: password contains a NUL byte"},
      {"bcrypt 2b prefix", "s3cret", replaceFirst(bcrypt, "$2a$", "$2b$"), "invalid hash format"},
      {"bcrypt 2y prefix", "s3cret", replaceFirst(bcrypt, "$2a$", "$2y$"), "invalid hash format"},
      {"bare bcrypt prefix", "s3cret", "$2a$", "invalid hash format"},
      {"bare argon2id prefix", "s3cret", "$argon2id", "invalid hash format"},
      {"argon2i", "s3cret", replaceFirst(cheap, "$argon2id$", "$argon2i$"), "invalid hash format"},
      {"five pieces", "s3cret", cheap.substr(0, cheap.rfind('$')), "invalid hash format"},
      {"seven pieces", "s3cret", cheap + "$x", "invalid hash format"},
      {"memory not a number", "s3cret", replaceFirst(cheap, "m=256", "m=abc"), "invalid hash format"},
      {"time zero", "s3cret", replaceFirst(cheap, "t=1", "t=0"), "invalid hash format"},
      {"parallelism zero", "s3cret", replaceFirst(cheap, "p=2", "p=0"), "invalid hash format"},
      {"parallelism over 8 bits", "s3cret", replaceFirst(cheap, "p=2", "p=256"), "invalid hash format"},
      {"hostile memory", "s3cret", replaceFirst(cheap, "m=256", "m=4294967295"), "invalid hash format"},
      {"memory over 32 bits", "s3cret", replaceFirst(cheap, "m=256", "m=4294967296"), "invalid hash format"},
      {"hostile time", "s3cret", replaceFirst(cheap, "t=1", "t=1000"), "invalid hash format"},
      {"hostile parallelism", "s3cret", replaceFirst(cheap, "p=2", "p=65"), "invalid hash format"},
      {"memory below 8 blocks per lane", "s3cret", replaceFirst(cheap, "m=256", "m=15"), "invalid hash format"},
      {"bad salt base64", "s3cret", replaceFirst(cheap, "p=2$", "p=2$!"), "illegal base64 data at input byte 0"},
      {"salt under 8 bytes", "s3cret", "$argon2id$v=19$m=256,t=1,p=2$c2FsdA$a2V5", "invalid hash format"},
      {"padded key", "s3cret", cheap + "=", "illegal base64 data at input byte 43"},
      {"garbage", "s3cret", "not a hash at all", "invalid hash format"},
      {"empty hash", "s3cret", "", "invalid hash format"},
  };
  for (const auto& c : cases) {
    auto st = verifier.VerifyPassword(c.password, c.hash);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text;
    } else {
      // Stops at the first hash that is wrongly accepted, because a successful result has no error
      // text to compare.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text, c.error) << c.name;
    }
  }
}

TEST(PasswordService, ParseHashReadsParametersAndUsesConfiguredKeyLength) {
  PasswordService svc{PasswordConfig{}};
  auto p = svc.parseHash("$argon2id$v=19$m=1024,t=2,p=3$c2FsdHNhbHRzYWx0c2FsdA$a2V5");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->params.memory, 1024u);
  EXPECT_EQ(p->params.time, 2u);
  EXPECT_EQ(p->params.threads, 3u);
  // The stored key is three bytes long, yet keyLen is 32, the configured value. A short stored key
  // therefore passes the parser and fails only at the comparison.
  EXPECT_EQ(p->params.keyLen, 32u);
  EXPECT_EQ(std::string(p->salt.begin(), p->salt.end()), "saltsaltsaltsalt");
  EXPECT_EQ(std::string(p->key.begin(), p->key.end()), "key");
}

// An empty password is hashed without complaint, so a rule against empty passwords has to be kept
// by the caller.
TEST(PasswordService, EmptyPasswordHashesLikeAnyOther) {
  PasswordService svc{cheapConfig()};
  auto h = svc.HashPassword("");
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_TRUE(svc.VerifyPassword("", *h));
  EXPECT_FALSE(svc.VerifyPassword(" ", *h));
}

TEST(PasswordService, GeneratedPasswordsAreTwelveUrlSafeCharacters) {
  PasswordService svc{PasswordConfig{}};
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = svc.GeneratePassword();
    ASSERT_TRUE(p) << p.error().text;
    ASSERT_EQ(p->size(), 12u) << *p;
    EXPECT_EQ(p->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *p;
    seen.insert(*p);
  }
  // Twelve characters from an alphabet of 64 allow 2^72 values, so a repeat among 200 would point
  // to a poor random source.
  EXPECT_EQ(seen.size(), 200u);
}

// The reused work areas are shared between threads of one service.
TEST(PasswordService, ConcurrentHashingAndVerifying) {
  PasswordService svc{cheapConfig()};
  // The threads only count failures and the test asserts after joining them, because an ASSERT
  // inside the lambda would leave just the lambda.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread and round has its own password, so work areas mixed up between threads would
        // show as a mismatch.
        std::string pw = "pw-" + std::to_string(t) + "-" + std::to_string(i);
        auto h = svc.HashPassword(pw);
        // The order matters: a failed hash ends the condition before *h is read.
        if (!h || !svc.VerifyPassword(pw, *h) || svc.VerifyPassword(pw + "x", *h)) ++failures;
      }
    });
  }
  // The threads hold references to svc and failures, so they must end before either is read for
  // the last time or destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// One work area is kept and reused while hashes come in, and given back
// once none has come for the keep period; the next hash keeps one again.
TEST(PasswordService, WorkAreasAreReusedThenGivenBackWhenQuiet) {
  PasswordService svc{cheapConfig(), std::chrono::milliseconds(200)};
  constexpr size_t kArea = 256 * 1024;  // Argon2Memory KiB
  EXPECT_EQ(svc.IdleWorkAreaBytes(), 0u);
  for (int i = 0; i < 4; ++i) {
    auto h = svc.HashPassword("burst");
    ASSERT_TRUE(h) << h.error().text;
    // The figure stays at one area of 262144 bytes after each of the four hashes, so sequential
    // calls do not pile up memory.
    EXPECT_EQ(svc.IdleWorkAreaBytes(), kArea);
  }
  // Polls for up to ten seconds (200 times 50 ms) instead of sleeping for exactly the keep period,
  // so a slow machine does not fail the test.
  for (int i = 0; i < 200 && svc.IdleWorkAreaBytes() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(svc.IdleWorkAreaBytes(), 0u);

  auto h = svc.HashPassword("after the pause");
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_TRUE(svc.VerifyPassword("after the pause", *h));
  EXPECT_EQ(svc.IdleWorkAreaBytes(), kArea);
}

TEST(PasswordService, AsyncVariantsHashAndVerifyThenResumeOnTheCaller) {
  PasswordService svc{cheapConfig()};
  boost::asio::io_context io;
  std::string hash;
  core::Status good, bad;
  std::thread::id ioThread = std::this_thread::get_id();
  bool done = false;
  // The coroutine reaches its captures through this closure, so the lambda must be a named object
  // that outlives io.run().
  auto flow = [&]() -> boost::asio::awaitable<void> {
    auto h = co_await svc.HashPasswordAsync("async pw");
    if (h) hash = *h;
    // After a failed hash the text is still empty, and the failure then shows in the checks after
    // run().
    good = co_await svc.VerifyPasswordAsync("async pw", hash);
    bad = co_await svc.VerifyPasswordAsync("other", hash);
    // Resumed on the caller's executor afterwards.
    EXPECT_EQ(std::this_thread::get_id(), ioThread);
    done = true;
  };
  // Rethrowing carries an exception from the coroutine out of io.run(), where it fails the test
  // instead of being lost.
  boost::asio::co_spawn(io, flow(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Runs the coroutine on the test's own thread, which is why ioThread was taken from it. The call
  // returns once no work is left, and the done flag proves that the coroutine got to its end.
  io.run();
  ASSERT_TRUE(done);
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=256,t=1,p=2$")) << hash;
  EXPECT_TRUE(good) << good.error().text;
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "password mismatch");
}

}  // namespace
}  // namespace services
