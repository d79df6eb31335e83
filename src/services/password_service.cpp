#include "services/password_service.h"

#include <argon2.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.h"
#include "core/encoding.h"
#include "core/os.h"

namespace services {

// Argon2id spends a good part of its time faulting in fresh pages: with the
// default 64 MiB a derivation takes ~230 ms on new memory and ~96 ms on a
// buffer that was used before. libargon2 lets us supply the allocator, so
// finished work areas are kept here (wiped by libargon2 before they are
// returned) and handed to the next derivation of the same size.
//
// Kept areas are resident memory (up to kMaxIdleBytes), worth it during a
// burst of sign-ins but not for the hours between two: once no derivation
// has started or ended for the keep period, a thread of the pool unmaps
// them all, so the memory really goes back to the system. Areas are mapped
// and unmapped directly rather than through malloc, whose heaps would keep
// freed memory.
class WorkAreaPool {
 public:
  // Enough for four derivations at the same time with the default settings
  // (the hashing threads of a machine of up to four cores); larger or
  // surplus areas go back to the system.
  static constexpr size_t kMaxIdleBytes = size_t{256} << 20;

  explicit WorkAreaPool(std::chrono::steady_clock::duration keep) : keep_(keep), reaper_([this] { reap(); }) {}
  WorkAreaPool(const WorkAreaPool&) = delete;
  WorkAreaPool& operator=(const WorkAreaPool&) = delete;
  ~WorkAreaPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    reaper_.join();
    for (const auto& b : idle_) unmap(b.ptr, b.size);
  }

  uint8_t* Take(size_t size) {
    {
      std::lock_guard lock(mu_);
      lastUse_ = std::chrono::steady_clock::now();
      for (size_t i = 0; i < idle_.size(); ++i) {
        if (idle_[i].size != size) continue;
        uint8_t* p = idle_[i].ptr;
        idle_[i] = idle_.back();
        idle_.pop_back();
        idleBytes_ -= size;
        return p;
      }
    }
    return map(size);
  }

  void Give(uint8_t* p, size_t size) {
    {
      std::lock_guard lock(mu_);
      lastUse_ = std::chrono::steady_clock::now();
      if (idleBytes_ + size <= kMaxIdleBytes) {
        idle_.push_back({p, size});
        idleBytes_ += size;
        cv_.notify_one();  // the reaper may be waiting for areas to watch
        return;
      }
    }
    unmap(p, size);
  }

  size_t IdleBytes() {
    std::lock_guard lock(mu_);
    return idleBytes_;
  }

  // Gives every kept area back now, without waiting for the keep period.
  void Drop() {
    std::vector<Buffer> drop;
    {
      std::lock_guard lock(mu_);
      drop.swap(idle_);
      idleBytes_ = 0;
    }
    for (const auto& b : drop) unmap(b.ptr, b.size);
    ::malloc_trim(0);
  }

  static uint8_t* map(size_t size) {
    void* p = ::mmap(nullptr, pageRounded(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }

  static void unmap(uint8_t* p, size_t size) { ::munmap(p, pageRounded(size)); }

 private:
  struct Buffer {
    uint8_t* ptr;
    size_t size;
  };

  static size_t pageRounded(size_t size) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
  }

  // Gives every kept area back once none has been taken or returned for
  // the keep period.
  void reap() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (idle_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = lastUse_ + keep_;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::vector<Buffer> drop;
      drop.swap(idle_);
      idleBytes_ = 0;
      lock.unlock();
      for (const auto& b : drop) unmap(b.ptr, b.size);
      // What the hashing threads left in malloc's heaps goes back as well.
      ::malloc_trim(0);
      lock.lock();
    }
  }

  const std::chrono::steady_clock::duration keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Buffer> idle_;
  size_t idleBytes_ = 0;
  std::chrono::steady_clock::time_point lastUse_{};
  bool stop_ = false;
  std::thread reaper_;  // last: starts once everything above is set up
};

namespace {

// libargon2's allocator hooks carry no user pointer. It allocates and frees
// the work area on the calling thread, so the pool of the service that is
// deriving is published here for the length of the call. Without a pool the
// hooks map and unmap the same way, so a buffer can always be released
// either way.
thread_local WorkAreaPool* tCurrentPool = nullptr;

int allocateWorkArea(uint8_t** memory, size_t bytes) {
  *memory = tCurrentPool ? tCurrentPool->Take(bytes) : WorkAreaPool::map(bytes);
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void freeWorkArea(uint8_t* memory, size_t bytes) {
  if (tCurrentPool) {
    tCurrentPool->Give(memory, bytes);
  } else {
    WorkAreaPool::unmap(memory, bytes);
  }
}

struct PoolScope {
  explicit PoolScope(WorkAreaPool* p) : prev(tCurrentPool) { tCurrentPool = p; }
  ~PoolScope() { tCurrentPool = prev; }
  WorkAreaPool* prev;
};

constexpr size_t kSaltLen = 16;
constexpr size_t kMinSaltLen = ARGON2_MIN_SALT_LENGTH;

// Limits for parameters read from a stored hash. The text comes from the
// database, and m=4294967295 would ask for 4 TiB; anything beyond these is
// not a hash this service would ever have written.
constexpr uint32_t kMaxMemoryKiB = 1u << 20;  // 1 GiB
constexpr uint32_t kMaxTime = 100;
constexpr uint32_t kMaxThreads = 64;

auto invalidFormat() { return core::Fail("invalid hash format"); }

// Reads "<name>=<decimal>" at the front of s, like a scanf "%d" into an
// unsigned field of at most `max`.
bool scanField(std::string_view& s, char name, uint64_t max, uint64_t& out) {
  if (s.size() < 2 || s[0] != name || s[1] != '=') return false;
  s.remove_prefix(2);
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  if (ec != std::errc() || out > max) return false;
  s.remove_prefix(static_cast<size_t>(ptr - s.data()));
  return true;
}

core::Status verifyBcrypt(std::string_view password, std::string_view hash) {
  // crypt_rn reads C strings: a NUL inside the password would silently cut
  // it short and let a prefix match.
  if (password.find('\0') != std::string_view::npos) {
    return core::Fail("bcrypt: password contains a NUL byte");
  }
  std::string phrase(password);
  std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr) return core::Fail("bcrypt: malformed hash");
  bool match = core::ConstantTimeEqual(out, hash);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (!match) return core::Fail("bcrypt: password mismatch");
  return {};
}

}  // namespace

PasswordService::PasswordService(PasswordConfig cfg, std::chrono::steady_clock::duration keepWorkAreas)
    : cfg_(cfg), pool_(std::make_unique<WorkAreaPool>(keepWorkAreas)) {}

size_t PasswordService::IdleWorkAreaBytes() const { return pool_->IdleBytes(); }

void PasswordService::ReleaseWorkAreas() const { pool_->Drop(); }

PasswordService::~PasswordService() = default;

core::Result<std::string> PasswordService::GeneratePassword() const {
  std::array<uint8_t, 12> raw{};
  if (auto st = core::RandomBytes(raw); !st) return std::unexpected(st.error());
  std::string text = core::Base64Encode(raw, core::B64::kUrl);
  text.resize(12);
  return text;
}

core::Status PasswordService::deriveKey(std::string_view password, std::span<const uint8_t> salt,
                                        uint32_t time, uint32_t memory, uint32_t lanes,
                                        std::span<uint8_t> out) const {
  if (password.size() > std::numeric_limits<uint32_t>::max()) {
    return core::Fail("argon2: password too long");
  }
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // libargon2 only reads the password and salt unless asked to clear them.
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = time;
  ctx.m_cost = memory;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocateWorkArea;
  ctx.free_cbk = freeWorkArea;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  PoolScope scope(pool_.get());
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return core::Failf("argon2: {}", argon2_error_message(rc));
  return {};
}

core::Result<std::string> PasswordService::HashPassword(std::string_view password) const {
  std::array<uint8_t, kSaltLen> salt{};
  if (auto st = core::RandomBytes(salt); !st) return std::unexpected(st.error());
  std::vector<uint8_t> key(cfg_.Argon2KeyLen);
  auto st = deriveKey(password, salt, cfg_.Argon2Time, cfg_.Argon2Memory, cfg_.Argon2Threads, key);
  if (!st) return std::unexpected(st.error());
  std::string text = fmt::format("$argon2id$v={}$m={},t={},p={}${}${}",
                                 static_cast<unsigned>(ARGON2_VERSION_13), cfg_.Argon2Memory,
                                 cfg_.Argon2Time, static_cast<unsigned>(cfg_.Argon2Threads),
                                 core::Base64Encode(salt, core::B64::kStdRaw),
                                 core::Base64Encode(key, core::B64::kStdRaw));
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

core::Result<ParsedHash> PasswordService::parseHash(std::string_view hash) const {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t pos = hash.find('$', start);
    parts.push_back(hash.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
    if (parts.size() > 6) break;
  }
  if (parts.size() != 6) return invalidFormat();

  // Scanned like "m=%d,t=%d,p=%d": text after the third number is ignored.
  std::string_view p = parts[3];
  uint64_t memory = 0, time = 0, threads = 0;
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  auto comma = [&p] {
    if (p.empty() || p[0] != ',') return false;
    p.remove_prefix(1);
    return true;
  };
  if (!scanField(p, 'm', kU32, memory) || !comma() || !scanField(p, 't', kU32, time) ||
      !comma() || !scanField(p, 'p', std::numeric_limits<uint8_t>::max(), threads)) {
    return invalidFormat();
  }
  if (time == 0 || threads == 0) return invalidFormat();
  // Beyond what this service writes, or what libargon2 cannot compute
  // (fewer than 8 blocks per lane).
  if (memory > kMaxMemoryKiB || time > kMaxTime || threads > kMaxThreads ||
      memory < 8 * threads) {
    return invalidFormat();
  }

  ParsedHash out;
  out.params = HashParams{static_cast<uint32_t>(time), static_cast<uint32_t>(memory),
                          static_cast<uint8_t>(threads), cfg_.Argon2KeyLen};
  auto salt = core::Base64Decode(parts[4], core::B64::kStdRaw);
  if (!salt) return std::unexpected(salt.error());
  auto key = core::Base64Decode(parts[5], core::B64::kStdRaw);
  if (!key) return std::unexpected(key.error());
  if (salt->size() < kMinSaltLen) return invalidFormat();
  out.salt = std::move(*salt);
  out.key = std::move(*key);
  return out;
}

core::Status PasswordService::VerifyPassword(std::string_view password,
                                             std::string_view hash) const {
  if (hash.size() > 4 && hash.starts_with("$2a$")) return verifyBcrypt(password, hash);
  if (hash.size() < 10 || !hash.starts_with("$argon2id")) return invalidFormat();

  auto parsed = parseHash(hash);
  if (!parsed) return std::unexpected(parsed.error());
  const HashParams& hp = parsed->params;
  std::vector<uint8_t> derived(hp.keyLen);
  if (auto st = deriveKey(password, parsed->salt, hp.time, hp.memory, hp.threads, derived); !st) {
    return st;
  }
  bool match = core::ConstantTimeEqual(
      std::string_view(reinterpret_cast<const char*>(derived.data()), derived.size()),
      std::string_view(reinterpret_cast<const char*>(parsed->key.data()), parsed->key.size()));
  OPENSSL_cleanse(derived.data(), derived.size());
  if (!match) return core::Fail("password mismatch");
  return {};
}

namespace {

// Sign-ins hash on threads of their own at a lower scheduling priority. An
// Argon2id derivation keeps every core busy for its whole length (4 lanes on
// as many threads), and at equal priority a few concurrent sign-ins would
// take the CPU from the I/O threads and delay every other request. Niced,
// they take what the I/O threads leave, which on a machine that is not
// saturated is all of it. One derivation per core at a time: more would only
// share the same cores and hold more work areas.
constexpr int kHashNice = 10;

boost::asio::thread_pool& hashPool() {
  static boost::asio::thread_pool pool(std::max(2u, core::UsableCPUs()));
  return pool;
}

// The nice value is per thread on Linux and inherited by the threads that
// libargon2 starts. Raising it needs no privilege (and lowering it again
// would), so it is done once per pool thread and kept.
void lowerThreadPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kHashNice);
}

// Runs fn on the hashing pool, at its lower priority.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> runHashing(F& fn) {
  auto niced = [&fn] {
    lowerThreadPriority();
    return fn();
  };
  co_return co_await blocking::Run(hashPool(), niced);
}

}  // namespace

// The work items refer to this coroutine's own parameters, which stay alive
// until the derivation has finished.
boost::asio::awaitable<core::Result<std::string>> PasswordService::HashPasswordAsync(
    std::string password) const {
  auto work = [this, pw = std::string_view(password)] { return HashPassword(pw); };
  co_return co_await runHashing(work);
}

boost::asio::awaitable<core::Status> PasswordService::VerifyPasswordAsync(std::string password,
                                                                          std::string hash) const {
  auto work = [this, pw = std::string_view(password), h = std::string_view(hash)] {
    return VerifyPassword(pw, h);
  };
  co_return co_await runHashing(work);
}

}  // namespace services
