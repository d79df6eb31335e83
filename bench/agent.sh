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
#
# Then the agent's two report routes through the whole server (agent key
# check, parse, Redis writes, event bus, "[TRAFFIC]" lines; a traffic
# report also stores a row): POST /api/agent/metrics/system and
# /metrics/traffic, each next to GET /api/ping in the same run, wrk with 2
# threads and 64 connections for BENCH_DURATION (10 s), two rounds. Fails
# when any report was not answered 2xx.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
REQUESTS="${BENCH_REQUESTS:-100000}"
DURATION="${BENCH_DURATION:-10s}"
CLIENTS="${BENCH_CLIENTS:-50}"

bench_init
bench_check_idle
bench_install redis-server redis-tools wrk curl
bench_build agent_bench quelmarin-testhost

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

echo "== agent reports through the server, against ping (wrk -t2 -c64, $DURATION)"
KEY="qmagent_$(printf 'ef%.0s' $(seq 1 32))"
bench_services
NODE_ID="$(bench_sql "INSERT INTO server_nodes (hostname, display_name, node_type, status, ip_address, port, api_key)
                      VALUES ('bench-node', 'bench-node', 'single', 'active', '127.0.0.1', 8443,
                              encode(sha256('$KEY'::bytea), 'hex')) RETURNING id")"
bench_start_server
BASE="http://127.0.0.1:$SERVER_PORT"

# wrk scripts posting one report each request, as the agent would.
"$PY" - "$WORK" "$NODE_ID" <<'PY'
import json, sys
work, node = sys.argv[1], sys.argv[2]
system = {"cpu": {"usage_percent": 12.5, "cores": 2, "threads": 4, "model": "bench", "frequency_mhz": 2400},
          "memory": {"total_bytes": 8 << 30, "used_bytes": 2 << 30, "free_bytes": 6 << 30, "usage_percent": 25},
          "disk": {"total_bytes": 100 << 30, "used_bytes": 40 << 30, "free_bytes": 60 << 30, "usage_percent": 40,
                   "mounts": [{"path": "/", "total_bytes": 100 << 30, "used_bytes": 40 << 30}]},
          "load_average": {"load1": 0.5, "load5": 0.4, "load15": 0.3},
          "uptime": {"seconds": 86400, "human": "1d", "boot_time": 1700000000}}
traffic = {"node_id": node, "metrics": [
    {"id": "traffic", "title": "Requests", "value": 120.9, "status": "up", "sparkline": [1, 2, 3]},
    {"id": "bandwidth", "title": "Bandwidth", "value": 5000},
    {"id": "visitors", "title": "Visitors", "value": 42}]}
for name, body in (("system", system), ("traffic", traffic)):
    with open(f"{work}/{name}.json", "w") as f:
        json.dump(body, f)
    with open(f"{work}/{name}.lua", "w") as f:
        f.write('wrk.method = "POST"\n')
        f.write("wrk.body = " + json.dumps(json.dumps(body)) + "\n")
        f.write('wrk.headers["Content-Type"] = "application/json"\n')
PY
AGENT_HEADERS=(-H "X-Node-ID: $NODE_ID" -H "X-Agent-Token: $KEY")
for kind in system traffic; do
  code="$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    "${AGENT_HEADERS[@]}" --data-binary "@$WORK/$kind.json" "$BASE/api/agent/metrics/$kind")"
  [[ "$code" == 200 ]] || { echo "the $kind report answered $code" >&2; exit 1; }
  wrk -t2 -c64 -d3s -s "$WORK/$kind.lua" "${AGENT_HEADERS[@]}" "$BASE/api/agent/metrics/$kind" >/dev/null 2>&1
done
wrk -t2 -c64 -d3s "$BASE/api/ping" >/dev/null 2>&1

declare -A SUM=([ping]=0 [system]=0 [traffic]=0)
for round in 1 2; do
  for kind in system traffic ping; do
    if [[ $kind == ping ]]; then
      wrk -t2 -c64 -d"$DURATION" --latency "$BASE/api/ping" >"$WORK/wrk.txt" 2>&1
    else
      wrk -t2 -c64 -d"$DURATION" --latency -s "$WORK/$kind.lua" "${AGENT_HEADERS[@]}" \
        "$BASE/api/agent/metrics/$kind" >"$WORK/wrk.txt" 2>&1
    fi
    if grep -q 'Non-2xx' "$WORK/wrk.txt"; then
      echo "$kind answered non-2xx: $(grep 'Non-2xx' "$WORK/wrk.txt")" >&2
      exit 1
    fi
    read -r rps p99 < <(wrk_parse <"$WORK/wrk.txt")
    SUM[$kind]="$(awk -v a="${SUM[$kind]}" -v b="$rps" 'BEGIN { print a + b }')"
    printf 'round %d  %-8s %10.0f req/s  p99 %7.2f ms\n' "$round" "$kind" "$rps" "$p99"
  done
done
awk -v s="${SUM[system]}" -v t="${SUM[traffic]}" -v p="${SUM[ping]}" 'BEGIN {
  printf "mean: system %.0f req/s, traffic %.0f req/s, ping %.0f req/s\n", s / 2, t / 2, p / 2;
  printf "ratio system/ping: %.2f, traffic/ping: %.2f\n", s / p, t / p }'
