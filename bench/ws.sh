#!/usr/bin/env bash
# WebSocket fan-out: BENCH_WS_CLIENTS (1000) idle clients on "/ws", their
# cost in the server's resident memory, and the time one system report of
# the node agent takes to reach all of them (from sending the report until
# the last client has its frame), over BENCH_WS_REPORTS (20) reports.
#
#   bench/ws.sh              (builds the release build into build-bench/)
#
# Printed: resident memory before and with the clients, the median and the
# slowest delivery; targets: < 30 MiB for the clients, median < 100 ms.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
CLIENTS="${BENCH_WS_CLIENTS:-1000}"
REPORTS="${BENCH_WS_REPORTS:-20}"
KEY="qmagent_$(printf 'ab%.0s' $(seq 1 32))"

bench_init
bench_check_idle
bench_install curl
bench_build quelmarin-testhost
bench_services
NODE_ID="$(bench_sql "INSERT INTO server_nodes (hostname, display_name, node_type, status, ip_address, port, api_key)
                      VALUES ('bench-node', 'bench-node', 'single', 'active', '127.0.0.1', 8443,
                              encode(sha256('$KEY'::bytea), 'hex')) RETURNING id")"
# One descriptor per client on both sides, and some to spare.
ulimit -n $((CLIENTS * 2 + 1024))
bench_start_server
sleep 1
RSS_BEFORE="$(rss_mib "$SERVER_PID")"

"$PY" "$ROOT/bench/ws_driver.py" "$SERVER_PORT" "$NODE_ID" "$KEY" "$CLIENTS" "$REPORTS" \
  "$WORK/ready" "$WORK/go" >"$WORK/ws.json" &
DRIVER=$!
BENCH_PIDS+=("$DRIVER")
for _ in $(seq 1 600); do
  [[ -e "$WORK/ready" ]] && break
  kill -0 "$DRIVER" 2>/dev/null || { echo "the driver stopped" >&2; exit 1; }
  sleep 0.1
done
[[ -e "$WORK/ready" ]] || { echo "the clients did not connect within 60 s" >&2; exit 1; }
RSS_CLIENTS="$(rss_mib "$SERVER_PID")"
touch "$WORK/go"
wait "$DRIVER"

printf 'resident memory: before %s MiB, with %d idle clients %s MiB\n' "$RSS_BEFORE" "$CLIENTS" "$RSS_CLIENTS"
"$PY" - "$WORK/ws.json" "$RSS_BEFORE" "$RSS_CLIENTS" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
lat = sorted(r["latencies_ms"])
print(f"delivery of one system report to all {r['clients']} clients over {len(lat)} reports: "
      f"median {r['median_ms']:.1f} ms, slowest {lat[-1]:.1f} ms, missed deliveries {r['missed']} (target: median < 100 ms)")
print(f"memory for the clients: {float(sys.argv[3]) - float(sys.argv[2]):.1f} MiB (target < 30)")
PY
