#!/usr/bin/env bash
# Builds the server in release mode and runs it in the foreground on port
# 8080, with a local PostgreSQL (port 55432) and Redis (port 56379) whose
# data stays in <repo>/.state between runs.
#
# First run: makes a Redis password (.state/redis_password) and a JWT
# secret (.state/jwt_secret), writes /etc/quelmarin/config.conf with that
# password (an existing file is kept) and, when quelmarin-ctl is built,
# creates the administrator "admin" and prints its generated password once.
# Later runs reuse all of it. Stop the services with
#   scripts/services.sh stop .state
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
# A folder of its own: build/ belongs to scripts/test.sh (another build type,
# with the tests), and sharing it would rebuild everything at each switch.
build=$repo/build-release
state=$repo/.state
pg_port=55432
redis_port=56379
config=/etc/quelmarin/config.conf
database_url="postgres://postgres@127.0.0.1:$pg_port/quelmarin?sslmode=disable"

cd "$repo"
# shellcheck source=scripts/steps.sh
source scripts/steps.sh
# apt's, the build's and the services' output go here; the terminal shows
# one line per step (and the tail of the log when a step fails).
mkdir -p "$state"
step_log=$state/logs/run.log
echo "run.sh: set-up (full output in $step_log)"

step "install missing packages" bash scripts/deps.sh

mkdir -p "$build"
# A build/ configured by another generator cannot be reused by this one.
if [[ -f "$build/CMakeCache.txt" ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
step configure cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF
targets=(quelmarin-server)
if ninja -C "$build" -t query quelmarin-ctl >/dev/null 2>&1; then
  targets+=(quelmarin-ctl)
fi
step "build (release, ninja -j2)" cmake --build "$build" -j2 --target "${targets[@]}"

# Redis carries the root agent's jobs: it gets a password of its own, made
# once, like the JWT secret. Hex, so that it needs no quoting anywhere.
redis_password_file=$state/redis_password
if [[ ! -s "$redis_password_file" ]]; then
  (umask 077 && openssl rand -hex 32 >"$redis_password_file")
fi
chmod 600 "$redis_password_file"

step "start PostgreSQL and Redis" bash scripts/services.sh start "$state" "$pg_port" "$redis_port" \
  --redis-password-file "$redis_password_file"
step "apply the migrations" bash scripts/migrate.sh "$database_url"

if [[ ! -e "$config" ]]; then
  if ! mkdir -p "$(dirname "$config")" 2>/dev/null || ! touch "$config" 2>/dev/null; then
    echo "run.sh: cannot write $config (run as root, or create it yourself)" >&2
    exit 1
  fi
  chmod 600 "$config"  # it holds the Redis password
  cat >"$config" <<EOF
# Written by scripts/run.sh for the local services in $state.
DATABASE_TYPE=postgres
DATABASE_URL=$database_url
REDIS_HOST=127.0.0.1
REDIS_PORT=$redis_port
REDIS_PASSWORD=$(cat "$redis_password_file")
REDIS_POOL_SIZE=16
EOF
  echo "run.sh: wrote $config"
fi

# The value of a key as the server reads the file: the last line wins,
# blanks around key and value are dropped.
config_value() {
  sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//p" "$config" | sed 's/[[:space:]]*$//' | tail -n 1
}
# An existing file is never changed: one written before the local Redis had
# a password cannot reach it any more, so say what to do rather than start
# a server that fails on its first Redis command.
if [[ "$(config_value REDIS_PORT)" == "$redis_port" &&
      "$(config_value REDIS_PASSWORD)" != "$(cat "$redis_password_file")" ]]; then
  echo "run.sh: $config lacks the password of the local Redis: add the line" >&2
  echo "  REDIS_PASSWORD=<the content of $redis_password_file>" >&2
  echo "or remove $config to have it written again" >&2
  exit 1
fi

# The directories the server reads and writes on the node.
if [[ $(id -u) -eq 0 ]]; then
  mkdir -p /var/lib/quelmarin/tmp/uploads /var/lib/quelmarin/backups /etc/quelmarin/ssl
fi

# One secret per checkout, made once; the environment wins when it sets one.
secret_file=$state/jwt_secret
if [[ ! -s "$secret_file" ]]; then
  (umask 077 && openssl rand -base64 48 | tr -d '\n' >"$secret_file")
fi
chmod 600 "$secret_file"
if [[ -z "${JWT_SECRET:-}" ]]; then
  JWT_SECRET=$(cat "$secret_file")
fi
export JWT_SECRET

# The first administrator, once. quelmarin-ctl prints the generated password;
# it is shown here and stored nowhere.
marker=$state/admin-created
if [[ ! -e "$marker" && -x "$build/quelmarin-ctl" ]]; then
  echo "run.sh: creating the first administrator"
  if "$build/quelmarin-ctl" create-admin --username admin </dev/null; then
    date -u +%Y-%m-%dT%H:%M:%SZ >"$marker"
    echo "run.sh: note the password above now: it is not shown again"
  else
    echo "run.sh: create-admin failed; it is tried again on the next run" >&2
  fi
fi

admin_line="admin (made on the first run; its password was shown then, once)"
[[ -e "$marker" ]] || admin_line="none yet: $build/quelmarin-ctl create-admin --username admin"
cat <<SUMMARY
run.sh: starting quelmarin-server
  API:            http://localhost:8080/api  (WebSocket: ws://localhost:8080/ws)
  administrator:  $admin_line
  configuration:  $config
  stop:           Ctrl-C stops the server; scripts/services.sh stop .state stops PostgreSQL and Redis
SUMMARY
exec "$build/quelmarin-server"
