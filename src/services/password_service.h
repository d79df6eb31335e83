#pragma once
// Account passwords: Argon2id hashes in the "$argon2id$v=19$m=..,t=..,p=..$salt$key"
// text form for new hashes, bcrypt "$2a$" hashes still accepted at sign-in, and
// random initial passwords.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace services {

struct PasswordConfig {
  int BcryptCost = 12;
  uint32_t Argon2Time = 3;       // passes
  uint32_t Argon2Memory = 65536;  // KiB
  uint8_t Argon2Threads = 4;     // lanes
  uint32_t Argon2KeyLen = 32;    // bytes
  int MinLength = 8;
  int MaxLength = 128;
  bool RequireUpper = true;
  bool RequireLower = true;
  bool RequireNumber = true;
  bool RequireSpecial = true;
  int HistoryCount = 0;
};

// Parameters read back from a stored hash.
struct HashParams {
  uint32_t time = 0;
  uint32_t memory = 0;  // KiB
  uint8_t threads = 0;
  uint32_t keyLen = 0;
};

struct ParsedHash {
  HashParams params;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> key;
};

class WorkAreaPool;  // reused Argon2 memory, see password_service.cpp

class PasswordService {
 public:
  // Argon2 work areas are kept for reuse while sign-ins come in, and given
  // back to the system after `keepWorkAreas` without one.
  static constexpr std::chrono::seconds kKeepWorkAreas{60};
  explicit PasswordService(PasswordConfig cfg,
                           std::chrono::steady_clock::duration keepWorkAreas = kKeepWorkAreas);
  ~PasswordService();
  PasswordService(const PasswordService&) = delete;
  PasswordService& operator=(const PasswordService&) = delete;

  // 12 characters of the URL-safe Base64 alphabet.
  core::Result<std::string> GeneratePassword() const;

  // CPU-bound (about 0.1 s with the default settings): call from a worker
  // thread, or use the Async variants from a coroutine.
  core::Result<std::string> HashPassword(std::string_view password) const;
  // Success means the password matches; the error says why it does not.
  core::Status VerifyPassword(std::string_view password, std::string_view hash) const;

  boost::asio::awaitable<core::Result<std::string>> HashPasswordAsync(std::string password) const;
  boost::asio::awaitable<core::Status> VerifyPasswordAsync(std::string password,
                                                           std::string hash) const;

  // Bytes of Argon2 work areas kept for reuse right now.
  size_t IdleWorkAreaBytes() const;
  // Gives the kept work areas back at once (after a hash made at start,
  // which no sign-in follows yet).
  void ReleaseWorkAreas() const;

  // Splits a stored Argon2id text; the key length is the configured one, not
  // the stored key's. Exposed for tests.
  core::Result<ParsedHash> parseHash(std::string_view hash) const;

 private:
  core::Status deriveKey(std::string_view password, std::span<const uint8_t> salt,
                         uint32_t time, uint32_t memory, uint32_t lanes,
                         std::span<uint8_t> out) const;

  PasswordConfig cfg_;
  std::unique_ptr<WorkAreaPool> pool_;
};

}  // namespace services
