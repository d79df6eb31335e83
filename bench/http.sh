#!/usr/bin/env bash
# HTTP throughput of GET /api/ping against an nginx on loopback that answers
# the same body. Prints requests/s and p99 of each (two alternating rounds of
# wrk, 2 threads, 64 connections, 10 s), the server's resident memory idle
# after start and after the load, and the ratio server/nginx as the last line.
#
#   bench/http.sh            (builds a release build into build-bench/)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build-bench"
DURATION="${BENCH_DURATION:-10s}"
SERVER_PORT=18080
NGINX_PORT=18081
PG_PORT=55801
REDIS_PORT=56801

bash "$ROOT/scripts/deps.sh" >/dev/null
command -v wrk >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk; }
command -v nginx >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light; }

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target quelmarin-testhost >/dev/null

WORK="$(mktemp -d /tmp/qm-bench.XXXXXX)"
chmod 755 "$WORK"
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null || true
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null || true
  bash "$ROOT/scripts/services.sh" stop "$WORK/state" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

bash "$ROOT/scripts/services.sh" start "$WORK/state" "$PG_PORT" "$REDIS_PORT" >/dev/null
DB_URL="postgres://postgres@127.0.0.1:$PG_PORT/quelmarin?sslmode=disable"
bash "$ROOT/scripts/migrate.sh" "$DB_URL" >/dev/null

cat >"$WORK/config.conf" <<CONF
DATABASE_TYPE=postgres
DATABASE_URL=$DB_URL
REDIS_HOST=127.0.0.1
REDIS_PORT=$REDIS_PORT
CONF
JWT_SECRET=bench-secret "$BUILD/quelmarin-testhost" "$WORK/config.conf" "$SERVER_PORT" \
  >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!

mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log $WORK/nginx/access.log;
  client_body_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /api/ping {
      default_type "application/json; charset=utf-8";
      return 200 '{"message":"pong","status":"ok"}';
    }
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!

for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$SERVER_PORT/api/ping" >/dev/null 2>&1 &&
    curl -fs "http://127.0.0.1:$NGINX_PORT/api/ping" >/dev/null 2>&1 && break
  sleep 0.1
done

rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
sleep 1
IDLE_START="$(rss_mib "$SERVER_PID")"

# One wrk run; prints "<requests/s> <p99 text>".
run_wrk() {
  wrk -t2 -c64 -d"$DURATION" --latency "$1" 2>/dev/null |
    awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} END {print rps, p99}'
}

declare -a S_RPS N_RPS
for round in 1 2; do
  read -r rps p99 < <(run_wrk "http://127.0.0.1:$SERVER_PORT/api/ping")
  S_RPS+=("$rps")
  echo "round $round  server: $rps req/s  p99 $p99"
  read -r rps p99 < <(run_wrk "http://127.0.0.1:$NGINX_PORT/api/ping")
  N_RPS+=("$rps")
  echo "round $round  nginx:  $rps req/s  p99 $p99"
done

sleep 2
IDLE_AFTER="$(rss_mib "$SERVER_PID")"
LINES="$(grep -c '^\[SECURITY\]' "$WORK/server.out" || true)"
echo "security lines written: $LINES"
echo "server resident memory: idle after start ${IDLE_START} MiB, idle after load ${IDLE_AFTER} MiB"
awk -v s="${S_RPS[*]}" -v n="${N_RPS[*]}" 'BEGIN {
  split(s, a, " "); split(n, b, " ");
  sa = (a[1] + a[2]) / 2; nb = (b[1] + b[2]) / 2;
  printf "server %.0f req/s, nginx %.0f req/s\n", sa, nb;
  printf "ratio server/nginx: %.2f\n", sa / nb }'
