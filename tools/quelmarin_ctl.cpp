// Operator commands that need the database but not the running server.
//
//   quelmarin-ctl create-admin --username NAME [--config PATH]
//
// create-admin makes a live 'system_admin' account. The password is read
// from standard input (its first line); when none is given, one is
// generated and printed once on standard output. A password that was given
// is never printed.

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
#include "services/user_service.h"

namespace {

namespace asio = boost::asio;

constexpr std::string_view kDefaultConfig = "/etc/quelmarin/config.conf";

int usage() {
  std::fprintf(stderr, "usage: quelmarin-ctl create-admin --username NAME [--config PATH]\n");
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
    if (db::SqlState(row.error()) == "23505") co_return core::Fail("user name already taken: " + username);
    co_return core::FailWrap("create administrator: ", row.error());
  }
  if (row->Bool(2)) co_return core::Fail("user name already taken: " + username);
  if (!row->Bool(1)) co_return core::Fail("role 'system_admin' not found: apply the database migrations first");
  co_return Created{row->String(0)};
}

int createAdmin(const std::string& username, const std::string& configPath) {
  if (auto valid = services::ValidateUsername(username); !valid) return fail(valid.error().text);
  auto cfg = config::FileLoader{configPath}.Load();
  if (!cfg) return fail(cfg.error().text);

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

  asio::io_context ioc;
  auto pg = db::Postgres::NewPostgres(cfg->Database.URL);
  if (!pg) return fail(pg.error().text);

  std::optional<core::Result<Created>> result;
  asio::co_spawn(ioc, insertAdmin((*pg)->pool(), username, *hash),
                 [&](std::exception_ptr e, core::Result<Created> r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       r = core::Fail(std::string("create administrator: ") + ex.what());
                     }
                   }
                   result = std::move(r);
                 });
  ioc.run();
  if (!result) return fail("create administrator: did not finish");
  if (!*result) return fail(result->error().text);

  std::printf("administrator %s created (id %s)\n", username.c_str(), (*result)->id.c_str());
  if (generated) std::printf("password: %s\n", password.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  if (command != "create-admin") return usage();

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
  return createAdmin(*username, configPath);
}
