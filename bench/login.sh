#!/usr/bin/env bash
# Sign-in under load: 50 logins with 4 in flight while wrk drives GET
# /api/ping over 64 connections (2 threads), against the server on local
# services.
#
#   bench/login.sh           (builds the release build into build-bench/)
#
# Printed:
#   - logins/s and the median login latency of those 50 logins;
#   - the ping p99 without the logins (wrk alone, mean of 10 s before and 10 s
#     after) and with them (wrk from 1 s before the first login until the
#     last one has answered);
#   - the median time of one bare Argon2id derivation with the login's
#     parameters (4 lanes, 64 MiB, 3 passes, 32-byte key; argon2_bench's
#     BM_VerifyPassword, median of 10 repetitions), measured in this run on
#     the idle machine, and the median of 15 logins made one at a time on
#     the idle server: their quotient is what a login costs beyond its hash.
#     (The 50 concurrent logins share 2 cores between 4 hashes of 4 lanes
#     each and the ping load, so their latency says nothing about that.)
#   - the server's resident memory idle before any sign-in, right after the
#     burst of logins, and 90 s after it (the Argon2 work areas kept for
#     sign-ins are given back after 60 s without one).
#
# The login route is rate limited per client address (5/s, burst 10). Each
# login is therefore sent from its own loopback address (127.0.1.x,
# 127.0.2.x, bound as source; Linux routes all of 127/8 to lo), so that the
# limiter is not what is measured; every login must answer 200.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
PASSWORD='Bench-Passw0rd!'
LOGINS=50
CONCURRENCY=4

bench_init
bench_check_idle
bench_install wrk curl
bench_build quelmarin-testhost quelmarin-ctl argon2_bench
bench_services
bench_register_node
bench_create_admin "$PASSWORD"
bench_start_server
PING="http://127.0.0.1:$SERVER_PORT/api/ping"
sleep 1
RSS_IDLE="$(rss_mib "$SERVER_PID")"

# Runs the login driver; prints "<logins/s> <median ms>", fails unless every
# login answered 200.
logins() {
  "$PY" "$ROOT/bench/login_driver.py" "$SERVER_PORT" bench-admin "$PASSWORD" "$@" |
    "$PY" -c 'import json, statistics, sys
r = json.load(sys.stdin)
if set(r["statuses"]) != {"200"}: sys.exit("login answers: %s" % r["statuses"])
print("%.2f %.1f" % (len(r["latencies"]) / r["elapsed"], statistics.median(r["latencies"]) * 1000))'
}

# 1. One bare derivation, idle machine.
HASH_MS="$("$BUILD/bench/argon2_bench" --benchmark_filter='^BM_VerifyPassword/' \
  --benchmark_repetitions=10 --benchmark_format=json 2>/dev/null |
  "$PY" -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median": print("%.1f" % b["real_time"])')"

# 2. Logins one at a time, idle server (the first one, not counted, gives
# the server its Argon2 work area).
read -r _ _ < <(logins 1 1 127.0.0.250) || true
read -r _ SEQ_MS < <(logins 15 1 127.0.1.1) || true
[[ -n "${SEQ_MS:-}" ]] || { echo "sequential logins failed" >&2; exit 1; }

# 3. Ping alone, 10 s before and 10 s after the run with the logins; the
# mean of the two is the reference (single runs here vary with the machine).
read -r BASE_RPS1 BASE_P99_1 < <(wrk_rps_p99 "$PING" -t2 -c64 -d10s)

# 4. Ping with the logins: wrk runs until the last login has answered and
# reports when interrupted.
wrk -t2 -c64 -d300s --latency "$PING" >"$WORK/wrk-load.out" 2>&1 &
WRK_PID=$!
BENCH_PIDS+=("$WRK_PID")
sleep 1
read -r LOGIN_RATE LOGIN_MS < <(logins "$LOGINS" "$CONCURRENCY" 127.0.2.1) || true
kill -INT "$WRK_PID"
wait "$WRK_PID" || true
BURST_END=$SECONDS
RSS_BURST="$(rss_mib "$SERVER_PID")"
[[ -n "${LOGIN_RATE:-}" ]] || { echo "concurrent logins failed" >&2; exit 1; }
read -r LOAD_RPS LOAD_P99 < <(wrk_parse <"$WORK/wrk-load.out")
read -r BASE_RPS2 BASE_P99_2 < <(wrk_rps_p99 "$PING" -t2 -c64 -d10s)
read -r BASE_RPS BASE_P99 < <(awk -v a="$BASE_RPS1 $BASE_P99_1" -v b="$BASE_RPS2 $BASE_P99_2" 'BEGIN {
  split(a, x, " "); split(b, y, " "); printf "%.0f %.2f\n", (x[1] + y[1]) / 2, (x[2] + y[2]) / 2 }')

# 5. Resident memory 90 s after the burst: the Argon2 work areas kept for
# the burst are given back after 60 s without a sign-in.
sleep $((BURST_END + 90 > SECONDS ? BURST_END + 90 - SECONDS : 0))
RSS_LATER="$(rss_mib "$SERVER_PID")"

printf 'logins: %d at concurrency %d under ping load: %s logins/s, median %s ms\n' \
  "$LOGINS" "$CONCURRENCY" "$LOGIN_RATE" "$LOGIN_MS"
printf 'ping without logins: %8.0f req/s, p99 %7.2f ms (before %.2f, after %.2f)\n' \
  "$BASE_RPS" "$BASE_P99" "$BASE_P99_1" "$BASE_P99_2"
printf 'ping with logins:    %8.0f req/s, p99 %7.2f ms\n' "$LOAD_RPS" "$LOAD_P99"
printf 'bare Argon2id (t=3, 64 MiB, p=4, 32 B): median %s ms; one login at a time: median %s ms\n' \
  "$HASH_MS" "$SEQ_MS"
printf 'resident memory: idle before any sign-in %s MiB, right after the burst %s MiB, 90 s later %s MiB (target < 30)\n' \
  "$RSS_IDLE" "$RSS_BURST" "$RSS_LATER"
awk -v a="$LOAD_P99" -v b="$BASE_P99" -v s="$SEQ_MS" -v h="$HASH_MS" 'BEGIN {
  printf "ping p99 with/without logins: %.2f (target <= 3)\n", a / b;
  printf "login/bare hash: %.2f (target <= 1.5)\n", s / h }'
