#!/usr/bin/env bash
# A soak of mixed load with a PostgreSQL restart and a Redis restart midway:
# sign-ins, sites created, updated, configured and deleted, agent traffic and
# system reports, 200 WebSocket clients and pings, for SOAK_SECONDS (default
# 3600). PostgreSQL restarts at 40 % of the time, Redis at 70 %.
#
#   bench/soak.sh                  (builds the release build into build-bench/)
#   SOAK_SECONDS=300 bench/soak.sh (a short run)
#   SOAK_DOWN_SECONDS=5            how long each service stays down
#
# Checked at the end (bench/soak_driver.py prints each and fails on any):
# no 5xx and no unanswered request outside the restart windows; every site
# row as the driver's ledger says (nothing lost, nothing revived); every
# accepted traffic report stored once; every job whose request was answered
# "queued" in its Redis list exactly once (duplicates counted and shown);
# every WebSocket client still receiving; the server's resident memory flat
# (the last sample within 30 MiB of the second quarter's median). Not part of
# scripts/test.sh.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
SECONDS_TOTAL="${SOAK_SECONDS:-3600}"
PASSWORD="soak-password-0123"
KEY="qmagent_$(printf 'cd%.0s' $(seq 1 32))"

bench_init
bench_check_idle
bench_install curl
bench_build quelmarin-testhost quelmarin-ctl
bench_services
NODE_ID="$(bench_sql "INSERT INTO server_nodes (hostname, display_name, node_type, status, ip_address, port, api_key)
                      VALUES ('soak-node', 'soak-node', 'single', 'active', '127.0.0.1', 8443,
                              encode(sha256('$KEY'::bytea), 'hex')) RETURNING id")"
bench_create_admin "$PASSWORD"
ulimit -n 8192
bench_start_server

# The driver restarts the services through these two commands: each stops
# its service, leaves it down for SOAK_DOWN_SECONDS (default 5: longer than
# the clients' own retries bridge) and starts it again with services.sh,
# which starts only what is not running. Redis saves to disk on the way
# down, so that its lists survive the restart.
DOWN="${SOAK_DOWN_SECONDS:-5}"
PG_BIN="$(dirname "$(command -v pg_ctl 2>/dev/null || ls /usr/lib/postgresql/*/bin/pg_ctl | head -n 1)")"
cat >"$WORK/restart-pg" <<SH
#!/usr/bin/env bash
set -e
if [[ \$(id -u) -eq 0 ]]; then run=(runuser -u postgres --); else run=(); fi
"\${run[@]}" "$PG_BIN/pg_ctl" -D "$WORK/state/pg" -m fast -w -t 60 stop >/dev/null
sleep "$DOWN"
bash "$ROOT/scripts/services.sh" start "$WORK/state" "$PG_PORT" "$REDIS_PORT" --fast >/dev/null
SH
cat >"$WORK/restart-redis" <<SH
#!/usr/bin/env bash
set -e
redis-cli -h 127.0.0.1 -p "$REDIS_PORT" shutdown save >/dev/null 2>&1 || true
while redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping >/dev/null 2>&1; do sleep 0.1; done
sleep "$DOWN"
bash "$ROOT/scripts/services.sh" start "$WORK/state" "$PG_PORT" "$REDIS_PORT" --fast >/dev/null
SH
chmod 755 "$WORK/restart-pg" "$WORK/restart-redis"

"$PY" "$ROOT/bench/soak_driver.py" --port "$SERVER_PORT" --pid "$SERVER_PID" --db "$DB_URL" \
  --redis-port "$REDIS_PORT" --node "$NODE_ID" --key "$KEY" --password "$PASSWORD" \
  --seconds "$SECONDS_TOTAL" --restart-pg "$WORK/restart-pg" --restart-redis "$WORK/restart-redis"
