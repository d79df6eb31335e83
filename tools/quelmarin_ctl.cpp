// Operator commands that need the database but not the running server.
//
//   quelmarin-ctl create-admin --username NAME [--config PATH]
//   quelmarin-ctl totp-enable --username NAME [--config PATH]
//   quelmarin-ctl totp-disable --username NAME [--config PATH]
//
// create-admin makes a live 'system_admin' account. The password is read
// from standard input (its first line); when none is given, one is
// generated and printed once on standard output. A password that was given
// is never printed.
//
// totp-enable gives a live account a new two-factor secret (replacing any
// earlier one), prints the secret and its otpauth:// URI once, and ends the
// account's open sessions: from then on every sign-in needs a code.
// totp-disable removes the secret; the password alone signs in again.

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/file_loader.h"
#include "core/error.h"
#include "db/pool.h"
#include "db/postgres.h"
#include "services/password_service.h"
#include "services/totp.h"
#include "services/user_service.h"

namespace {

namespace asio = boost::asio;

constexpr std::string_view kDefaultConfig = "/etc/quelmarin/config.conf";
// The issuer authenticator apps show beside the account name.
constexpr std::string_view kTOTPIssuer = "quelmarin";

int usage() {
  std::fprintf(stderr,
               "usage: quelmarin-ctl create-admin --username NAME [--config PATH]\n"
               "       quelmarin-ctl totp-enable --username NAME [--config PATH]\n"
               "       quelmarin-ctl totp-disable --username NAME [--config PATH]\n");
  return 2;
}

int fail(std::string_view message) {
  std::fprintf(stderr, "quelmarin-ctl: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// The first line of standard input, without its line end. On a terminal
// the typed text is not echoed.
std::string readPassword() {
  std::string line;
  if (isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "Password (empty to generate one): ");
    termios old{};
    bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::getline(std::cin, line);
    if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  } else {
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    line = all.substr(0, all.find('\n'));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct Created {
  std::string id;
};

// One statement: the account is inserted only when the role exists and the
// name is free among live accounts; the two flags say which check stopped it.
asio::awaitable<core::Result<Created>> insertAdmin(db::Pool& pool, std::string username,
                                                   std::string hash) {
  auto row = co_await pool.QueryRow(
      "WITH r AS (SELECT id FROM role WHERE name = 'system_admin' LIMIT 1), "
      "taken AS (SELECT 1 FROM user_account WHERE username = $1 AND deleted_at IS NULL), "
      "ins AS (INSERT INTO user_account (username, password_hash, status, plan, role_id, "
      "last_password_change, created_at, updated_at) "
      "SELECT $1, $2, 'active', 'free', r.id, NOW(), NOW(), NOW() FROM r "
      "WHERE NOT EXISTS (SELECT 1 FROM taken) RETURNING id) "
      "SELECT (SELECT id::text FROM ins), EXISTS (SELECT 1 FROM r), EXISTS (SELECT 1 FROM taken)",
      username, hash);
  if (!row) {
    // Two operators racing for the same name meet the live-name index.
    if (row.error().sqlState == "23505") co_return core::Fail("user name already taken: " + username);
    co_return core::FailWrap("create administrator: ", row.error());
  }
  if (row->Bool(2)) co_return core::Fail("user name already taken: " + username);
  if (!row->Bool(1)) co_return core::Fail("role 'system_admin' not found: apply the database migrations first");
  co_return Created{row->String(0)};
}

// Runs one database coroutine to its end against the configured database.
template <class T, class MakeTask>
core::Result<T> runWithDatabase(const std::string& configPath, std::string_view what, MakeTask makeTask) {
  auto cfg = config::FileLoader{configPath}.Load();
  if (!cfg) return std::unexpected(cfg.error());
  asio::io_context ioc;
  auto pg = db::Postgres::NewPostgres(cfg->Database.URL);
  if (!pg) return std::unexpected(pg.error());

  std::optional<core::Result<T>> result;
  asio::co_spawn(ioc, makeTask((*pg)->pool()), [&](std::exception_ptr e, core::Result<T> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        r = core::Fail(std::string(what) + ": " + ex.what());
      }
    }
    result = std::move(r);
  });
  ioc.run();
  if (!result) return core::Fail(std::string(what) + ": did not finish");
  return std::move(*result);
}

int createAdmin(const std::string& username, const std::string& configPath) {
  if (auto valid = services::ValidateUsername(username); !valid) return fail(valid.error().text);
  if (auto cfg = config::FileLoader{configPath}.Load(); !cfg) return fail(cfg.error().text);

  services::PasswordService passwords{services::PasswordConfig{}};
  std::string password = readPassword();
  bool generated = password.empty();
  if (generated) {
    auto pw = passwords.GeneratePassword();
    if (!pw) return fail("generate password: " + pw.error().text);
    password = std::move(*pw);
  }
  auto hash = passwords.HashPassword(password);
  if (!hash) return fail("hash password: " + hash.error().text);

  auto result = runWithDatabase<Created>(configPath, "create administrator", [&](db::Pool& pool) {
    return insertAdmin(pool, username, *hash);
  });
  if (!result) return fail(result.error().text);

  std::printf("administrator %s created (id %s)\n", username.c_str(), result->id.c_str());
  if (generated) std::printf("password: %s\n", password.c_str());
  return 0;
}

struct TOTPChanged {
  bool found = false;
  int64_t sessionsEnded = 0;
};

// One statement: the secret is set (or removed) on the live account of that
// name; enabling also ends the account's open sessions, which were opened
// without a code.
asio::awaitable<core::Result<TOTPChanged>> setTOTP(db::Pool& pool, std::string username,
                                                  std::optional<std::string> secret) {
  auto row = co_await pool.QueryRow(
      "WITH u AS (UPDATE user_account SET totp_enabled = $2::text IS NOT NULL, totp_secret = $2, "
      "totp_last_step = NULL, updated_at = NOW() WHERE username = $1 AND deleted_at IS NULL RETURNING id), "
      "s AS (UPDATE user_sessions SET revoked_at = NOW() WHERE $2::text IS NOT NULL "
      "AND user_id IN (SELECT id FROM u) AND revoked_at IS NULL RETURNING 1) "
      "SELECT EXISTS (SELECT 1 FROM u), (SELECT count(*) FROM s)",
      username, secret);
  if (!row) co_return core::FailWrap("change two-factor sign-in: ", row.error());
  co_return TOTPChanged{row->Bool(0), row->Int(1)};
}

int changeTOTP(const std::string& username, const std::string& configPath, bool enable) {
  std::optional<std::string> secret;
  if (enable) {
    auto made = services::totp::NewSecret();
    if (!made) return fail("make two-factor secret: " + made.error().text);
    secret = std::move(*made);
  }
  auto result = runWithDatabase<TOTPChanged>(configPath, "change two-factor sign-in", [&](db::Pool& pool) {
    return setTOTP(pool, username, secret);
  });
  if (!result) return fail(result.error().text);
  if (!result->found) return fail("no live account named " + username);

  if (!enable) {
    std::printf("two-factor sign-in disabled for %s\n", username.c_str());
    return 0;
  }
  std::printf("two-factor sign-in enabled for %s (%lld open sessions ended)\n", username.c_str(),
              static_cast<long long>(result->sessionsEnded));
  std::printf("secret: %s\n", secret->c_str());
  std::printf("uri: %s\n", services::totp::ProvisioningURI(kTOTPIssuer, username, *secret).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  if (command != "create-admin" && command != "totp-enable" && command != "totp-disable") return usage();

  std::optional<std::string> username;
  std::string configPath(kDefaultConfig);
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--username" && i + 1 < argc) {
      username = argv[++i];
    } else if (arg == "--config" && i + 1 < argc) {
      configPath = argv[++i];
    } else {
      return usage();
    }
  }
  if (!username) return usage();
  if (command == "create-admin") return createAdmin(*username, configPath);
  return changeTOTP(*username, configPath, command == "totp-enable");
}
