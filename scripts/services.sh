#!/usr/bin/env bash
# Local PostgreSQL 15 and Redis 7 for running and testing the server.
#
#   services.sh start  <state-dir> <pg-port> <redis-port> [--fast] [--redis-password-file FILE]
#   services.sh stop   <state-dir>
#   services.sh status <state-dir>
#
# Everything lives below <state-dir>: pg/ (the cluster, owned by postgres),
# pg-run/ (its socket and log), redis/ (pid file and log) and ports (the
# ports of the last start, read by stop and status). Both servers listen on
# 127.0.0.1 only; the cluster trusts every loopback connection, so it is for
# a developer machine or a test run, never for a shared host.
# --fast turns fsync and synchronous commit off: a crash may lose the
# cluster, which is fine for a throw-away test database and nothing else.
# --redis-password-file starts Redis with the password held in FILE
# (requirepass, through redis/auth.conf, mode 0600: never on a command
# line); a Redis of <state-dir> already running without one is restarted.
# Without it Redis has no password (the test runs).
set -euo pipefail

readonly wait_seconds=30

die() { echo "services.sh: $*" >&2; exit 1; }

usage() {
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

find_pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [[ -x "$d/initdb" && -x "$d/pg_ctl" ]]; then
      echo "$d"
      return
    fi
  done
  die "PostgreSQL server binaries not found (run scripts/deps.sh)"
}

# Runs a PostgreSQL tool as the cluster owner: postgres when we are root
# (initdb refuses root), ourselves otherwise.
as_pg() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# The cluster owner must be able to reach <state-dir>; a checkout below
# /root (mode 700) would stop it at the first step. Grant search (x) only,
# never read, on each ancestor that lacks it.
make_traversable() {
  local dir=$1
  [[ $(id -u) -eq 0 ]] || return 0
  local d=$dir
  while [[ "$d" != "/" ]]; do
    if ! runuser -u postgres -- test -x "$d"; then
      chmod o+x "$d"
    fi
    d=$(dirname "$d")
  done
}

valid_port() {
  [[ "$1" =~ ^[0-9]+$ ]] && (($1 > 0 && $1 < 65536))
}

pg_running() {
  local state=$1
  [[ -f "$state/pg/PG_VERSION" ]] || return 1
  as_pg "$PG_BIN/pg_ctl" -D "$state/pg" status >/dev/null 2>&1
}

redis_pid() {
  local pidfile=$1/redis/redis.pid pid
  [[ -f "$pidfile" ]] || return 1
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  # A stale pid file may name an unrelated process by now.
  [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == redis-server* ]] || return 1
  echo "$pid"
}

read_ports() {
  local state=$1
  PG_PORT=""
  REDIS_PORT=""
  if [[ -f "$state/ports" ]]; then
    # shellcheck disable=SC1091
    source "$state/ports"
  fi
}

start_pg() {
  local state=$1 port=$2 fast=$3
  local data=$state/pg run=$state/pg-run

  mkdir -p "$run"
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres:postgres "$run"
  fi
  chmod 700 "$run"

  if [[ ! -f "$data/PG_VERSION" ]]; then
    mkdir -p "$data"
    if [[ $(id -u) -eq 0 ]]; then
      chown postgres:postgres "$data"
    fi
    chmod 700 "$data"
    as_pg "$PG_BIN/initdb" -D "$data" -U postgres --auth=trust --encoding=UTF8 \
      --locale=C --no-instructions >"$run/initdb.log" 2>&1 ||
      { cat "$run/initdb.log" >&2; die "initdb failed"; }
  fi

  if pg_running "$state"; then
    echo "postgresql: already running ($data)"
    return
  fi

  local opts="-p $port -k '$run' -c listen_addresses=127.0.0.1"
  if [[ "$fast" == 1 ]]; then
    opts+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  fi
  as_pg "$PG_BIN/pg_ctl" -D "$data" -l "$run/postgresql.log" -o "$opts" \
    -w -t "$wait_seconds" start >/dev/null ||
    { tail -n 20 "$run/postgresql.log" >&2 || true; die "postgresql did not start"; }
}

stop_redis() {
  local pid=$1 deadline=$((SECONDS + wait_seconds))
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "services.sh: redis (pid $pid) did not stop" >&2; return 1; }
    sleep 0.1
  done
}

start_redis() {
  local state=$1 port=$2 fast=$3 password_file=$4
  local dir=$state/redis pid
  mkdir -p "$dir"
  local conf=()
  if [[ -n "$password_file" ]]; then
    [[ -s "$password_file" ]] || die "no password in $password_file"
    (umask 077 && printf 'requirepass %s\n' "$(cat "$password_file")" >"$dir/auth.conf")
    chmod 600 "$dir/auth.conf"
    conf=("$dir/auth.conf")
  fi
  if pid=$(redis_pid "$state"); then
    # An older start without a password (it must not stay open), or with
    # another one: restarted with this one.
    if [[ -n "$password_file" ]] &&
      { [[ "$(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" == "PONG" ]] ||
        [[ "$(REDISCLI_AUTH=$(cat "$password_file") redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" != "PONG" ]]; }; then
      echo "redis: running without this password; restarting it with it"
      stop_redis "$pid" || die "redis did not stop"
    else
      echo "redis: already running (pid $pid)"
      return
    fi
  fi
  local persistence=()
  if [[ "$fast" == 1 ]]; then
    persistence=(--save "" --appendonly no)
  fi
  redis-server "${conf[@]}" --port "$port" --bind 127.0.0.1 --protected-mode yes \
    --dir "$dir" --daemonize yes --pidfile "$dir/redis.pid" \
    --logfile "$dir/redis.log" "${persistence[@]}" </dev/null >/dev/null ||
    die "redis-server did not start (see $dir/redis.log)"
}

wait_ready() {
  local pg_port=$1 redis_port=$2 deadline=$((SECONDS + wait_seconds))
  until "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$pg_port" -t 1; do
    ((SECONDS < deadline)) || die "postgresql on port $pg_port did not answer within ${wait_seconds}s"
    sleep 0.2
  done
  until [[ "$(redis-cli -h 127.0.0.1 -p "$redis_port" ping 2>/dev/null)" == "PONG" ]]; do
    ((SECONDS < deadline)) || die "redis on port $redis_port did not answer within ${wait_seconds}s"
    sleep 0.2
  done
}

ensure_database() {
  local port=$1 name=quelmarin
  local exists
  exists=$("$PG_BIN/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -tAc \
    "SELECT 1 FROM pg_database WHERE datname = '$name'")
  if [[ "$exists" != "1" ]]; then
    "$PG_BIN/createdb" -h 127.0.0.1 -p "$port" -U postgres "$name"
  fi
}

cmd_start() {
  (($# >= 3)) || usage
  local state=$1 pg_port=$2 redis_port=$3 fast=0 password_file=""
  shift 3
  while (($# > 0)); do
    case $1 in
      --fast) fast=1 ;;
      --redis-password-file)
        (($# >= 2)) || usage
        password_file=$(realpath "$2")
        shift
        ;;
      *) usage ;;
    esac
    shift
  done
  valid_port "$pg_port" || die "bad PostgreSQL port: $pg_port"
  valid_port "$redis_port" || die "bad Redis port: $redis_port"
  command -v redis-server >/dev/null || die "redis-server not found (run scripts/deps.sh)"

  mkdir -p "$state"
  state=$(cd "$state" && pwd -P)
  chmod 755 "$state"
  make_traversable "$state"

  read_ports "$state"
  if [[ -n "$PG_PORT" && "$PG_PORT" != "$pg_port" ]] && pg_running "$state"; then
    die "the cluster in $state is running on port $PG_PORT; stop it first"
  fi
  if [[ -n "$REDIS_PORT" && "$REDIS_PORT" != "$redis_port" ]] && redis_pid "$state" >/dev/null; then
    die "the redis of $state is running on port $REDIS_PORT; stop it first"
  fi
  printf 'PG_PORT=%s\nREDIS_PORT=%s\n' "$pg_port" "$redis_port" >"$state/ports"

  start_pg "$state" "$pg_port" "$fast"
  start_redis "$state" "$redis_port" "$fast" "$password_file"
  if [[ -n "$password_file" ]]; then
    REDISCLI_AUTH=$(cat "$password_file")
    export REDISCLI_AUTH
  fi
  wait_ready "$pg_port" "$redis_port"
  ensure_database "$pg_port"
  echo "postgresql: 127.0.0.1:$pg_port (database quelmarin), redis: 127.0.0.1:$redis_port"
}

cmd_stop() {
  (($# == 1)) || usage
  local state=$1
  [[ -d "$state" ]] || { echo "services.sh: nothing to stop in $state"; return 0; }
  state=$(cd "$state" && pwd -P)
  local rc=0 pid

  if pid=$(redis_pid "$state"); then
    stop_redis "$pid" || rc=1
  fi

  if pg_running "$state"; then
    as_pg "$PG_BIN/pg_ctl" -D "$state/pg" -m fast -w -t "$wait_seconds" stop >/dev/null || rc=1
  fi
  return "$rc"
}

cmd_status() {
  (($# == 1)) || usage
  local state=$1 rc=0 pid
  [[ -d "$state" ]] || die "no state directory $state"
  state=$(cd "$state" && pwd -P)
  read_ports "$state"
  if pg_running "$state"; then
    echo "postgresql: running on 127.0.0.1:${PG_PORT:-?}"
  else
    echo "postgresql: stopped"
    rc=1
  fi
  if pid=$(redis_pid "$state"); then
    echo "redis: running on 127.0.0.1:${REDIS_PORT:-?} (pid $pid)"
  else
    echo "redis: stopped"
    rc=1
  fi
  return "$rc"
}

(($# >= 1)) || usage
PG_BIN=$(find_pg_bin)
command=$1
shift
case $command in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  status) cmd_status "$@" ;;
  *) usage ;;
esac
