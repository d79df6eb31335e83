// "nginx.runtime.action": validate, reload, restart (each tested first) and
// backup of nginx's configuration. Every action writes a reload event row
// and the runtime's detected fields from `nginx -V`.

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/jobs/commands.h"
#include "agent/jobs/handlers.h"
#include "agent/jobs/host_files.h"
#include "agent/jobs/rows.h"
#include "agent/status.h"
#include "core/blocking.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/pool.h"

namespace agent::jobs {

namespace asio = boost::asio;

namespace {

// The service manager runs only on a real node; a namespaced test node has
// none, and nginx is then stopped and started by itself.
bool hasSystemd(const Paths& host) {
  struct stat st {};
  // systemd makes this folder when it runs as the init system. A stat that fails for whatever
  // reason counts as no service manager.
  return ::stat(host.Host("/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isServiceName(std::string_view n) {
  // A leading dash would let systemctl read the name as an option.
  if (n.empty() || n.front() == '-' || n.size() > 256) return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '@' || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

namespace {

// Takes one action from payload to rows: check the payload, lock, read the runtime, run nginx -t,
// act, then write the event and the runtime's columns. A failing nginx, systemctl or tar command
// is a result and lands in the event row; a failing database statement is returned as the job's
// error.
class NginxRuntimeActionHandler : public JobHandler {
 public:
  std::string Type() const override { return "nginx.runtime.action"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    std::string action = PayloadString(ctx.Job, "action");
    auto runtimeID = core::CanonicalUUID(PayloadString(ctx.Job, "runtime_id"));
    std::string triggeredBy = RowText(PayloadString(ctx.Job, "triggered_by"));
    // The job ends without an error, because the same payload would be just as unusable on another
    // run.
    if (!runtimeID || (action != "validate" && action != "reload" && action != "restart" && action != "backup")) {
      logx::Printf("nginx.runtime.action: job {} names no runtime or an unknown action; dropped",
                   logx::Escaped(ctx.Job.ID));
      co_return core::Status{};
    }
    std::vector<LockKey> keys{LockKey::Nginx()};
    // Held until the coroutine ends, so that the test, the action and the rows belong together:
    // another job that takes the nginx lock cannot change the configuration between them.
    auto held = co_await ctx.Lock.Acquire(keys);
    static const std::string runtimeSQL =
        fmt::format("SELECT {} FROM nginx_runtimes WHERE id = $1::uuid", RuntimeServiceColumns::kList);
    auto row = co_await ctx.Db.Query(runtimeSQL, *runtimeID);
    if (!row) co_return core::FailWrap("read runtime: ", row.error());
    // Two layers: an outer error means that the row could not be read, an empty optional means
    // that no runtime has this id. The second ends the job quietly, as there is no row to write
    // results to.
    auto named = db::ReadOptional(*row, ReadText<RuntimeServiceColumns>);
    if (!named) co_return core::FailWrap("read runtime: ", named.error());
    if (!*named) co_return core::Status{};
    std::string service = std::move(**named);
    // An unusable name in the row does not stop the job; the restart then goes to the usual unit.
    if (!isServiceName(service)) service = "nginx.service";

    auto began = std::chrono::steady_clock::now();
    // Runs for each of the four actions. Its result gates reload and restart, decides validate,
    // and tells a backup whether it may count as a known good configuration.
    auto test = co_await ctx.Run.Run(NginxTest(ctx.Programs));
    bool passed = test.Ok();
    std::string validation = RowText(test.Output);
    std::string testError = passed ? std::string() : test.Describe("nginx -t");
    std::string error;  // of the action itself

    boost::json::object meta;
    meta["job_id"] = ctx.Job.ID;
    // After a failed test neither reload nor restart runs, and the running nginx keeps its old
    // configuration. "validate" matches no branch here, since the test above was its whole work.
    if (passed && action == "reload") {
      auto r = co_await ctx.Run.Run(NginxReload(ctx.Programs));
      if (!r.Ok()) error = r.Describe("nginx -s reload");
    } else if (passed && action == "restart") {
      if (hasSystemd(ctx.Host)) {
        auto r = co_await ctx.Run.Run(Systemctl(ctx.Programs, "restart", service));
        if (!r.Ok()) error = r.Describe("systemctl restart");
      } else {
        auto stop = co_await ctx.Run.Run(NginxStop(ctx.Programs));
        // Logged without failing the action: nginx may simply not have been running, and the start
        // below is wanted all the same. If the old one is still there, the start reports it.
        if (!stop.Ok()) logx::Printf("nginx restart: {}", logx::Escaped(stop.Describe("nginx -s stop")));
        auto ex = co_await asio::this_coro::executor;
        // Gives the old process time to release its listening sockets before the new one binds
        // them. A timer is awaited instead of sleeping, so the thread can serve other coroutines
        // meanwhile.
        asio::steady_timer startDelay(ex, std::chrono::milliseconds(300));
        co_await startDelay.async_wait(asio::use_awaitable);
        auto start = co_await ctx.Run.Run(NginxStart(ctx.Programs));
        if (!start.Ok()) error = start.Describe("nginx");
      }
    } else if (action == "backup") {
      // Nanoseconds in the name keep backups made within the same second apart.
      std::string stamp = std::to_string(core::Time::Now().UnixNano());
      std::string name = "nginx-" + stamp + ".tar.gz";
      std::string dir = ctx.Host.NginxBackupDir();
      std::string out = dir + "/" + name;
      auto mk = [&] {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // Done for a folder that already existed too, so that the archives in it stay closed to
        // other users whatever mode it had before.
        if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
        return ec;
      };
      if (auto ec = co_await blocking::Run(mk); ec) {
        error = fmt::format("mkdir {}: {}", dir, ec.message());
      } else {
        Command tar;
        tar.Program = ctx.Programs.Tar;
        // Changing to /etc first makes the members' names relative, such as nginx/nginx.conf, so
        // the archive can be unpacked under another folder.
        tar.Options = {"--create", "--gzip", "--file", out, "--directory", ctx.Host.Host("/etc")};
        tar.Operands = {"nginx"};
        auto r = co_await ctx.Run.Run(tar);
        if (!r.Ok()) {
          error = r.Describe("tar");
        } else {
          // Hash and size are taken from the same bytes in memory, so the two columns describe the
          // same content.
          auto sum = [&]() -> core::Result<std::pair<std::string, int64_t>> {
            int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) return core::Fail(fmt::format("open {}: {}", out, std::strerror(errno)));
            std::string data;
            char buf[65536];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
            ::close(fd);
            return std::pair{core::HexLower(core::Sha256(data)), int64_t(data.size())};
          };
          auto s = co_await blocking::Run(sum);
          if (!s) {
            error = s.error().text;
          } else {
            // Walks the tree with a stack of its own instead of recursion. lstat does not follow
            // links, so a link counts as one entry, even one to a folder, and a loop of links
            // cannot trap the walk. For example nginx.conf and conf.d/a.conf give 2, as folders
            // are not counted.
            auto files = [&] {
              int64_t count = 0;
              std::vector<std::string> stack{ctx.Host.NginxDir()};
              while (!stack.empty()) {
                std::string d = stack.back();
                stack.pop_back();
                auto names = ListFolder(d);
                if (!names) continue;
                for (const auto& e : *names) {
                  struct stat st {};
                  std::string p = d + "/" + e;
                  if (::lstat(p.c_str(), &st) != 0) continue;
                  if (S_ISDIR(st.st_mode)) stack.push_back(p);
                  else ++count;
                }
              }
              return count;
            };
            int64_t count = co_await blocking::Run(files);
            // The row gets this fixed path, whereas `out`, used for the work above, depends on
            // ctx.Host.
            std::string logical = "/var/lib/quelmarin/nginx-backups/" + name;
            std::string checksum = "sha256:" + s->first, backupMeta = boost::json::serialize(meta);
            int64_t size = s->second;
            // `passed` goes into restore_point: an archive of a configuration that fails the test
            // is recorded, but with false, and the known good columns below are left alone.
            auto ins = co_await ctx.Db.Exec(
                "INSERT INTO nginx_config_backups (runtime_id, backup_name, backup_type, backup_path, checksum, "
                "file_count, total_size_bytes, created_by, restore_point, metadata) "
                "VALUES ($1::uuid, $2, 'manual', $3, $4, $5, $6, $7, $8, $9::jsonb)",
                *runtimeID, name, logical, checksum, count, size, triggeredBy, passed, backupMeta);
            if (!ins) co_return core::FailWrap("insert backup: ", ins.error());
            if (passed) {
              auto good = co_await ctx.Db.Exec(
                  "UPDATE nginx_runtimes SET last_known_good_config_at = now(), last_known_good_backup_path = $2, "
                  "updated_at = now() WHERE id = $1::uuid",
                  *runtimeID, logical);
              if (!good) co_return core::FailWrap("write runtime: ", good.error());
            }
          }
        }
      }
    }
    // Covers the test and the action; for a backup also the archiving, hashing and inserting. The
    // steady clock keeps a change of the system time out of it.
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // A backup of a configuration that does not pass is still a backup; the
    // other actions fail with the test.
    if (action != "backup" && error.empty()) error = testError;
    // A backup made while the test fails thus gets the success status with config_test_passed
    // false, and a null error_output.
    std::string status = error.empty() ? status::kSuccess : status::kFailed;
    // Named, not built inside the co_await expressions: g++ 12 destroys a
    // conditional's temporary there twice.
    std::optional<std::string> errorColumn, testErrorColumn;
    // An optional left empty is stored as null, so a column without an error is not an empty
    // string.
    if (!error.empty()) errorColumn = error;
    if (!passed) testErrorColumn = testError;
    std::string validationStatus = passed ? status::kSuccess : status::kFailed;
    std::string metaText = boost::json::serialize(meta);

    auto ev = co_await ctx.Db.Exec(
        "INSERT INTO nginx_reload_events (runtime_id, action_type, status, triggered_by, config_test_passed, "
        "validation_output, error_output, duration_ms, metadata) "
        "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9::jsonb)",
        *runtimeID, action, status, triggeredBy, passed, validation,
        errorColumn, ms, metaText);
    if (!ev) co_return core::FailWrap("insert reload event: ", ev.error());

    auto val = co_await ctx.Db.Exec(
        "UPDATE nginx_runtimes SET last_validation_at = now(), last_validation_status = $2, "
        "last_validation_error = $3, updated_at = now() WHERE id = $1::uuid",
        *runtimeID, validationStatus, testErrorColumn);
    if (!val) co_return core::FailWrap("write runtime: ", val.error());
    if (action == "reload" || action == "restart") {
      // The CASE compares with the literal 'success', so status::kSuccess must keep that spelling.
      // After a failure the earlier known good time stays.
      auto rel = co_await ctx.Db.Exec(
          "UPDATE nginx_runtimes SET last_reload_at = now(), last_reload_status = $2, last_reload_error = $3, "
          "last_known_good_config_at = CASE WHEN $2 = 'success' THEN now() ELSE last_known_good_config_at END, "
          "updated_at = now() WHERE id = $1::uuid",
          *runtimeID, status, errorColumn);
      if (!rel) co_return core::FailWrap("write runtime: ", rel.error());
    }

    // Asked last and treated as extra: when it fails, the detected columns keep their earlier
    // values and the job still ends well.
    auto v = co_await ctx.Run.Run(NginxVersion(ctx.Programs));
    if (v.Ok()) {
      auto info = ParseNginxVersion(v.Output);
      auto det = co_await ctx.Db.Exec(
          "UPDATE nginx_runtimes SET is_installed = true, install_source = 'package', discovery_source = 'agent', "
          "detected_version = $2, configure_arguments = $3, detected_at = now(), updated_at = now() "
          "WHERE id = $1::uuid",
          *runtimeID, info.Version, RowText(info.ConfigureArguments));
      if (!det) co_return core::FailWrap("write runtime: ", det.error());
    }
    co_return core::Status{};
  }
};

}  // namespace

std::unique_ptr<JobHandler> NewNginxRuntimeActionHandler() { return std::make_unique<NginxRuntimeActionHandler>(); }

}  // namespace agent::jobs
