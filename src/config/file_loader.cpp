/*
 * Turns "KEY=value" lines into a Config. Load reads the file in blocks, joins lines that straddle
 * two blocks and gives each complete line to applyLine, which looks the key up in a table of
 * setter functions. Lines are applied in file order, so when a key is repeated the later one is
 * applied over the earlier.
 */
#include "config/file_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "core/os.h"
#include "core/text.h"

namespace config {

namespace {

using Store = std::function<void(Config&, std::string_view)>;

Store text(std::string RedisConfig::*field) {
  return [field](Config& c, std::string_view v) { c.Redis.*field = std::string(v); };
}

// An out-of-range number is treated like a malformed one: after REDIS_DB=2, a second line
// REDIS_DB=x leaves 2 in place.
Store integer(int64_t RedisConfig::*field) {
  return [field](Config& c, std::string_view v) {
    // A value that is not an integer leaves the field as it was.
    if (auto p = core::ParseInt64(v); p.status == core::IntParse::kOk) c.Redis.*field = p.value;
  };
}

// Unlike integer, this overwrites the field even when the text does not parse, so a bad later line
// resets an earlier good duration to zero.
Store duration(core::Duration RedisConfig::*field) {
  return [field](Config& c, std::string_view v) {
    auto d = core::ParseDuration(v);
    c.Redis.*field = d ? *d : core::Duration::zero();
  };
}

// Built once, on the first call. The keys are views of string literals, which last as long as the
// program, so the table can hold them without copies.
const std::unordered_map<std::string_view, Store>& keys() {
  static const std::unordered_map<std::string_view, Store> table = {
      {"DATABASE_TYPE", [](Config& c, std::string_view v) { c.Database.Type = std::string(v); }},
      {"DATABASE_URL", [](Config& c, std::string_view v) { c.Database.URL = std::string(v); }},
      {"REDIS_HOST", text(&RedisConfig::Host)},
      {"REDIS_PORT", text(&RedisConfig::Port)},
      {"REDIS_PASSWORD", text(&RedisConfig::Password)},
      {"REDIS_DB", integer(&RedisConfig::DB)},
      {"REDIS_POOL_SIZE", integer(&RedisConfig::PoolSize)},
      {"REDIS_MIN_IDLE_CONNS", integer(&RedisConfig::MinIdleConns)},
      {"REDIS_MAX_RETRIES", integer(&RedisConfig::MaxRetries)},
      {"REDIS_DIAL_TIMEOUT", duration(&RedisConfig::DialTimeout)},
      {"REDIS_READ_TIMEOUT", duration(&RedisConfig::ReadTimeout)},
      {"REDIS_WRITE_TIMEOUT", duration(&RedisConfig::WriteTimeout)},
      {"REDIS_POOL_TIMEOUT", duration(&RedisConfig::PoolTimeout)},
      {"REDIS_IDLE_TIMEOUT", duration(&RedisConfig::IdleTimeout)},
      {"REDIS_METRICS_CHANNEL", text(&RedisConfig::MetricsChannel)},
      {"REDIS_QUEUE_KEY", text(&RedisConfig::QueueKey)},
      {"REDIS_CACHE_KEY_PREFIX", text(&RedisConfig::CacheKeyPrefix)},
      {"REDIS_BATCH_SIZE", integer(&RedisConfig::BatchSize)},
      {"REDIS_FLUSH_INTERVAL", duration(&RedisConfig::FlushInterval)},
  };
  return table;
}

void applyLine(Config& cfg, std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  const std::string_view line = core::TrimSpace(raw);
  if (line.empty() || line[0] == '#') return;
  // Splits at the first "=" only, so a value may contain more of them: DATABASE_URL=a?b=c gives
  // the value a?b=c. A line without "=" is skipped, and so is an unknown key.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const auto& table = keys();
  auto it = table.find(core::TrimSpace(line.substr(0, eq)));
  if (it == table.end()) return;
  it->second(cfg, core::TrimSpace(line.substr(eq + 1)));
}

}  // namespace

core::Result<Config> FileLoader::Load() const {
  core::UniqueFd fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::Failf("open {}: {}", Path, core::ErrnoText(errno));

  Config cfg;
  std::string line;  // the part of the current line read so far
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return core::Failf("read {}: {}", Path, core::ErrnoText(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      // Without a line feed lf is npos, and substr then takes the rest of the chunk. With the
      // limit at 65536, a line of 65535 bytes passes the check below and one of 65536 fails.
      const std::string_view piece = chunk.substr(0, lf);
      // The line and its line feed must fit in the limit.
      if (line.size() + piece.size() >= kMaxLineBytes) return core::Failf("read {}: token too long", Path);
      // The line goes on in the next block, so its start is kept in line until the rest arrives.
      if (lf == std::string_view::npos) {
        line.append(piece);
        break;
      }
      // A line that lies wholly inside this block is applied straight from the buffer, without a
      // copy.
      if (line.empty()) {
        applyLine(cfg, piece);
      } else {
        line.append(piece);
        applyLine(cfg, line);
        line.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  // The last line of the file may lack a line feed, in which case the loop has stored it but not
  // applied it.
  if (!line.empty()) applyLine(cfg, line);
  return cfg;
}

}  // namespace config
