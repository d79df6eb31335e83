#!/usr/bin/env bash
# The agent-facing hot paths (bench/agent_bench.cpp): AgentService::ValidateAgent,
# and RedisEventAdapter::PushEvent against a Redis of our own compared with
# redis-benchmark's LPUSH test on the same Redis in the same run.
#
#   bench/agent.sh           (builds the release build into build-bench/)
#
# What is compared: BENCH_REQUESTS (100000) requests from BENCH_CLIENTS (50)
# concurrent clients, no pipelining beyond one request per round trip, one
# client thread, on both sides. redis-benchmark sends one LPUSH of a value as
# large as our envelope; one PushEvent serialises the envelope and sends
# LPUSH and EXPIRE in one round trip (two commands for Redis), then writes
# its log line to standard error (here a file). Two rounds, alternating;
# the mean of each side is compared. The last line is the ratio
# PushEvent/redis-benchmark of requests per second.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
REQUESTS="${BENCH_REQUESTS:-100000}"
CLIENTS="${BENCH_CLIENTS:-50}"

bench_init
bench_check_idle
bench_install redis-server redis-tools
bench_build agent_bench

REDIS_PORT="$(free_port)"
mkdir -p "$WORK/redis"
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --dir "$WORK/redis" --save "" \
  --appendonly no --daemonize no --logfile "$WORK/redis/redis.log" </dev/null >/dev/null &
BENCH_PIDS+=("$!")
for _ in $(seq 1 100); do
  [[ "$(redis-cli -p "$REDIS_PORT" ping 2>/dev/null)" == PONG ]] && break
  sleep 0.1
done
rcli() { redis-cli -p "$REDIS_PORT" "$@" >/dev/null; }

echo "== ValidateAgent (50 registered nodes)"
"$BUILD/bench/agent_bench" --benchmark_filter=ValidateAgent --benchmark_format=json 2>/dev/null |
  "$PY" -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    print("%-42s %7.0f ns/call %10.0f calls/s" % (b["name"], b["real_time"], b["items_per_second"]))'

# One PushEvent run; prints "<pushes/s> <envelope bytes>".
push_event() {
  QM_BENCH_REDIS_PORT="$REDIS_PORT" QM_BENCH_REQUESTS="$REQUESTS" QM_BENCH_CLIENTS="$CLIENTS" \
    "$BUILD/bench/agent_bench" --benchmark_filter=PushEvent --benchmark_format=json \
    2>>"$WORK/push.err" |
    "$PY" -c 'import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
if b.get("error_occurred"): sys.exit("PushEvent: " + b.get("error_message", "failed"))
print(round(b["items_per_second"]), int(b["envelope_bytes"]))'
}

# One redis-benchmark run; prints requests/s.
redis_lpush() {
  redis-benchmark -p "$REDIS_PORT" -t lpush -n "$REQUESTS" -c "$CLIENTS" -P 1 -d "$1" --csv 2>/dev/null |
    awk -F'"' '$2 == "LPUSH" {print $4}'
}

echo "== PushEvent vs redis-benchmark LPUSH ($REQUESTS requests, $CLIENTS clients, no pipelining)"
P_RPS=()
R_RPS=()
for round in 1 2; do
  rcli flushall
  read -r rps bytes < <(push_event) || true
  [[ -n "${rps:-}" ]] || { echo "PushEvent gave no result:" >&2; tail -n 5 "$WORK/push.err" >&2; exit 1; }
  P_RPS+=("$rps")
  printf 'round %d  PushEvent:            %8.0f /s  (envelope %d bytes)\n' "$round" "$rps" "$bytes"
  rcli flushall
  rps="$(redis_lpush "$bytes")"
  [[ -n "$rps" ]] || { echo "redis-benchmark gave no result" >&2; exit 1; }
  R_RPS+=("$rps")
  printf 'round %d  redis-benchmark lpush: %8.0f /s\n' "$round" "$rps"
done
awk -v p="${P_RPS[*]}" -v r="${R_RPS[*]}" 'BEGIN {
  split(p, a, " "); split(r, b, " ");
  pa = (a[1] + a[2]) / 2; rb = (b[1] + b[2]) / 2;
  printf "mean: PushEvent %.0f /s, redis-benchmark %.0f /s\n", pa, rb;
  printf "ratio PushEvent/redis-benchmark: %.2f\n", pa / rb }'
