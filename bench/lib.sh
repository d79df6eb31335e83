# shellcheck shell=bash
# Shared parts of the benchmark scripts; sourced, not run.
#
# After `bench_init`, the caller has:
#   ROOT   the checkout          BUILD  the release build (build-bench/)
#   WORK   a private temporary directory, removed on exit
# and every process started through these helpers is stopped on exit,
# whatever way the script ends. Callers that start processes of their own
# append their pids to BENCH_PIDS.
#
# BENCH_SERVER_BIN names another server binary to measure (e.g. a copy of an
# earlier build, to compare two versions under the same conditions).

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
BUILD="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
PY=/usr/bin/python3  # Debian's, with requests; not a pyenv shim
WORK=""
BENCH_PIDS=()
BENCH_SERVICES=0

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${BENCH_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if ((BENCH_SERVICES)); then
    bash "$ROOT/scripts/services.sh" stop "$WORK/state" >/dev/null 2>&1 || true
  fi
  [[ -n "$WORK" ]] && rm -rf "$WORK"
}

bench_init() {
  WORK="$(mktemp -d /tmp/qm-bench.XXXXXX)"
  chmod 755 "$WORK"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Figures taken while something else keeps the 2 cores busy are not worth
# much: says so, on standard error, when more than 10 % of the CPU time of
# one second before the run went to other work.
bench_check_idle() {
  local a b
  read -r -a a < <(grep '^cpu ' /proc/stat)
  sleep 1
  read -r -a b < <(grep '^cpu ' /proc/stat)
  awk -v a="${a[*]}" -v b="${b[*]}" 'BEGIN {
    n = split(a, x, " "); split(b, y, " ");
    for (i = 2; i <= n; i++) total += y[i] - x[i];
    idle = (y[5] - x[5]) + (y[6] - x[6]);
    busy = total > 0 ? 100 * (total - idle) / total : 0;
    if (busy > 10) printf "warning: the machine was %.0f%% busy before the run; figures are unreliable\n", busy > "/dev/stderr" }'
}

# Installs missing Debian packages, quietly. Package scripts are kept from
# starting daemons (nginx would take port 80) with a refusing policy-rc.d,
# as scripts/deps.sh does.
bench_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [[ $(id -u) -eq 0 ]] || { echo "missing packages: ${missing[*]} (run as root)" >&2; return 1; }
  local policy=/usr/sbin/policy-rc.d own=0
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own=1
  fi
  local rc=0
  {
    DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o Dpkg::Options::=--force-confold "${missing[@]}"
  } </dev/null >/dev/null 2>&1 || rc=$?
  ((own)) && rm -f "$policy"
  ((rc == 0)) || { echo "apt-get install ${missing[*]} failed" >&2; return 1; }
}

# Configures the release build once and builds the given targets into it.
bench_build() {
  bash "$ROOT/scripts/deps.sh" >/dev/null
  if [[ ! -f "$BUILD/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=ON >/dev/null
  fi
  ninja -C "$BUILD" -j2 "$@" >"$WORK/build.log" 2>&1 || { tail -n 30 "$WORK/build.log" >&2; return 1; }
}

# A TCP port nobody listens on right now.
free_port() {
  "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# PostgreSQL and Redis of our own (fsync off), migrated; sets PG_PORT,
# REDIS_PORT, DB_URL and writes the server's configuration to $WORK/config.conf.
bench_services() {
  PG_PORT="$(free_port)"
  REDIS_PORT="$(free_port)"
  BENCH_SERVICES=1
  bash "$ROOT/scripts/services.sh" start "$WORK/state" "$PG_PORT" "$REDIS_PORT" --fast >/dev/null
  DB_URL="postgres://postgres@127.0.0.1:$PG_PORT/quelmarin?sslmode=disable"
  bash "$ROOT/scripts/migrate.sh" "$DB_URL" >/dev/null
  cat >"$WORK/config.conf" <<CONF
DATABASE_TYPE=postgres
DATABASE_URL=$DB_URL
REDIS_HOST=127.0.0.1
REDIS_PORT=$REDIS_PORT
CONF
}

bench_sql() {
  psql -X -q -v ON_ERROR_STOP=1 -d "$DB_URL" -tAc "$1" </dev/null
}

# A live server node opens the readiness gate, as on a provisioned system.
bench_register_node() {
  bench_sql "INSERT INTO server_nodes (hostname, display_name, node_type, status, ip_address, port)
             VALUES ('bench-node', 'bench-node', 'single', 'active', '127.0.0.1', 8443)" >/dev/null
}

# The administrator "bench-admin" with the password $1, made as an operator
# would (quelmarin-ctl, which must be built).
bench_create_admin() {
  printf '%s\n' "$1" |
    "$BUILD/quelmarin-ctl" create-admin --username bench-admin --config "$WORK/config.conf" >/dev/null
}

# Starts the server on a free port; sets SERVER_PORT and SERVER_PID. Its
# standard output (one "[SECURITY]" and one "[HTTP]" line per request) goes
# to $WORK/server.out, a real file, so the cost of writing it is measured.
bench_start_server() {
  SERVER_PORT="$(free_port)"
  JWT_SECRET=bench-secret-0123456789abcdef0123456789abcdef \
    "${BENCH_SERVER_BIN:-$BUILD/quelmarin-testhost}" "$WORK/config.conf" "$SERVER_PORT" \
    >"$WORK/server.out" 2>"$WORK/server.err" &
  SERVER_PID=$!
  BENCH_PIDS+=("$SERVER_PID")
  wait_http "http://127.0.0.1:$SERVER_PORT/api/ping" ||
    { echo "server did not start:" >&2; tail -n 20 "$WORK/server.err" >&2; return 1; }
}

wait_http() {
  local _
  for _ in $(seq 1 150); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

# Resident memory of a process in MiB.
rss_mib() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# One wrk run with latency statistics; prints "<requests/s> <p99 in ms>".
# Extra arguments go to wrk before the URL.
wrk_rps_p99() {
  local url=$1
  shift
  wrk "$@" --latency "$url" 2>&1 | wrk_parse
}

# Reads a wrk report; prints "<requests/s> <p99 in ms>".
wrk_parse() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    /Requests\/sec/ { rps = $2 }
    /^ +99%/        { p99 = ms($2) }
    /Non-2xx/       { bad = $NF }
    END {
      if (bad) print "wrk: " bad " answers were not 2xx" > "/dev/stderr"
      printf "%s %.2f\n", rps, p99
    }'
}
