#!/usr/bin/env bash
# Throughput of the administrator's site list against GET /api/ping in the
# same run: GET /api/admin/sites?limit=20 with 20 live sites, signed in
# (token check, role read from the database, readiness gate) and answered
# from one query with the owners' names.
#
#   bench/sites.sh           (builds the release build into build-bench/)
#
# wrk with 2 threads and 64 keep-alive connections for 10 s
# (BENCH_DURATION), two rounds, alternating the list and ping, after an
# unmeasured 3 s warm-up of each. Printed: requests/s and p99 of each run,
# the ratio list/ping of the mean requests/s as the last line. Fails when
# any answer of the list was not 2xx.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
DURATION="${BENCH_DURATION:-10s}"
PASSWORD="bench-password-0123"

bench_init
bench_check_idle
bench_install wrk curl
bench_build quelmarin-testhost quelmarin-ctl
bench_services
bench_register_node
bench_create_admin "$PASSWORD"

# Twenty sites of two owners, as a panel's first page would show them.
bench_sql "INSERT INTO user_account (username, password_hash) VALUES ('owner-a', 'x'), ('owner-b', 'x')" >/dev/null
bench_sql "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, aliases)
           SELECT 'site' || i || '.example.com',
                  (SELECT id FROM user_account WHERE username = CASE WHEN i % 2 = 0 THEN 'owner-a' ELSE 'owner-b' END),
                  'php', '/home/o/sites/site' || i || '/public_html', '/home/o/sites/site' || i || '/logs',
                  ARRAY['www.site' || i || '.example.com']
           FROM generate_series(1, 20) AS i" >/dev/null

bench_start_server
PING="http://127.0.0.1:$SERVER_PORT/api/ping"
LIST="http://127.0.0.1:$SERVER_PORT/api/admin/sites?limit=20"

TOKEN="$(curl -fsS -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench-admin\",\"password\":\"$PASSWORD\"}" \
  "http://127.0.0.1:$SERVER_PORT/api/auth/login" |
  "$PY" -c 'import json, sys; print(json.load(sys.stdin)["access_token"])')"
AUTH="Authorization: Bearer $TOKEN"

count="$(curl -fsS -H "$AUTH" "$LIST" | "$PY" -c 'import json, sys; print(len(json.load(sys.stdin)["data"]))')"
[[ "$count" == 20 ]] || { echo "the list answered $count sites, not 20" >&2; exit 1; }

wrk -t2 -c64 -d3s -H "$AUTH" "$LIST" >/dev/null 2>&1
wrk -t2 -c64 -d3s "$PING" >/dev/null 2>&1

L_RPS=()
P_RPS=()
for round in 1 2; do
  wrk -t2 -c64 -d"$DURATION" -H "$AUTH" --latency "$LIST" >"$WORK/list.txt" 2>&1
  if grep -q 'Non-2xx' "$WORK/list.txt"; then
    echo "the list answered non-2xx:" >&2
    grep 'Non-2xx' "$WORK/list.txt" >&2
    exit 1
  fi
  read -r rps p99 < <(wrk_parse <"$WORK/list.txt")
  L_RPS+=("$rps")
  printf 'round %d  sites: %10.0f req/s  p99 %7.2f ms\n' "$round" "$rps" "$p99"
  read -r rps p99 < <(wrk_rps_p99 "$PING" -t2 -c64 -d"$DURATION")
  P_RPS+=("$rps")
  printf 'round %d  ping:  %10.0f req/s  p99 %7.2f ms\n' "$round" "$rps" "$p99"
done

awk -v l="${L_RPS[*]}" -v p="${P_RPS[*]}" 'BEGIN {
  split(l, a, " "); split(p, b, " ");
  la = (a[1] + a[2]) / 2; pb = (b[1] + b[2]) / 2;
  printf "mean: sites %.0f req/s, ping %.0f req/s\n", la, pb;
  printf "ratio sites/ping: %.2f\n", la / pb }'
