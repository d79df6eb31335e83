#!/usr/bin/env bash
# Throughput of the site lists against PostgreSQL doing the same work alone,
# in the same run, on the same database:
#   GET /api/admin/sites?limit=20  the administrator's first page (20 live
#                                  sites of two owners), signed in (token
#                                  check, role read from the database,
#                                  readiness gate, administrator gate);
#   GET /api/sites                 a hosting user's own list of 20 sites,
#                                  signed in as that user;
# each against pgbench running the statements that answer costs the server
# (the caller's role, then the page with the owners' names), prepared, with
# as many clients as the server's pool has connections, on 2 threads. The
# statements are the ones the server sent (read from PostgreSQL's log while
# one answer of each list is made), not a copy that could drift from them.
#
#   taskset -c 0,1 bench/sites.sh   (builds the release build into build-bench/)
#
# wrk with 2 threads and 64 keep-alive connections for 10 s (BENCH_DURATION),
# pgbench for as long; two rounds, alternating each list with its pgbench,
# after an unmeasured 3 s warm-up of each. Printed: requests/s (lists/s for
# pgbench) and p99 of each run, then the ratio list/pgbench of the mean
# rates: the user's own list first, the administrator's list as the last
# line. Fails when any answer of a list was not 2xx.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
DURATION="${BENCH_DURATION:-10s}"
SECONDS_RUN="${DURATION%s}"
PASSWORD="bench-password-0123"
JWT="bench-secret-0123456789abcdef0123456789abcdef"  # the one bench_start_server gives

bench_init
bench_check_idle
bench_install wrk curl postgresql-15
bench_build quelmarin-testhost quelmarin-ctl
bench_services
bench_register_node
bench_create_admin "$PASSWORD"

# The server's pool by default: max(4, the CPUs the process may run on).
POOL=$(($(nproc) > 4 ? $(nproc) : 4))

# Forty sites of two hosting users, alternating, as a panel's first page
# would show them: the administrator's page of 20 holds both owners, and
# owner-a's own list is its 20 sites.
bench_sql "INSERT INTO user_account (username, password_hash, role_id)
           SELECT n, 'x', (SELECT id FROM role WHERE name = 'user') FROM unnest(ARRAY['owner-a', 'owner-b']) AS n" >/dev/null
bench_sql "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, aliases)
           SELECT 'site' || i || '.example.com',
                  (SELECT id FROM user_account WHERE username = CASE WHEN i % 2 = 0 THEN 'owner-a' ELSE 'owner-b' END),
                  'php', '/home/o/sites/site' || i || '/public_html', '/home/o/sites/site' || i || '/logs',
                  ARRAY['www.site' || i || '.example.com']
           FROM generate_series(1, 40) AS i" >/dev/null
ADMIN_ID="$(bench_sql "SELECT id FROM user_account WHERE username = 'bench-admin'")"
OWNER_ID="$(bench_sql "SELECT id FROM user_account WHERE username = 'owner-a'")"

bench_start_server
BASE="http://127.0.0.1:$SERVER_PORT"
LIST="$BASE/api/admin/sites?limit=20"
OWN="$BASE/api/sites"

TOKEN="$(curl -fsS -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench-admin\",\"password\":\"$PASSWORD\"}" "$BASE/api/auth/login" |
  "$PY" -c 'import json, sys; print(json.load(sys.stdin)["access_token"])')"
AUTH="Authorization: Bearer $TOKEN"
# Hosting users cannot sign in (only administrators may); their access
# token is the one the server would issue, signed with the bench's secret.
USER_TOKEN="$(JWT="$JWT" UID_="$OWNER_ID" "$PY" - <<'PY'
import base64, hashlib, hmac, json, os, time, uuid
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
now = int(time.time())
claims = {"user_id": os.environ["UID_"], "username": "owner-a", "roles": ["user"], "sid": str(uuid.uuid4()),
          "totp_verified": False, "iss": "quelmarin-api", "sub": os.environ["UID_"], "exp": now + 3600,
          "nbf": now, "iat": now, "jti": str(uuid.uuid4())}
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
body = b64(json.dumps(claims, separators=(",", ":")).encode())
sig = hmac.new(os.environ["JWT"].encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
print(f"{head}.{body}.{b64(sig)}")
PY
)"
UAUTH="Authorization: Bearer $USER_TOKEN"

count() { curl -fsS -H "$1" "$2" | "$PY" -c 'import json, sys; print(len(json.load(sys.stdin)["data"]))'; }
# One answer of each list made beforehand, so that the readiness check is
# cached and the log below holds only what a list costs.
n="$(count "$AUTH" "$LIST")"
[[ "$n" == 20 ]] || { echo "the administrator's list answered $n sites, not 20" >&2; exit 1; }
n="$(count "$UAUTH" "$OWN")"
[[ "$n" == 20 ]] || { echo "the user's own list answered $n sites, not 20" >&2; exit 1; }

# The statements each list sends, from PostgreSQL's log of one answer (the
# role lookup and the page; background work such as the job outbox may run
# meanwhile and is left out).
PGLOG="$WORK/state/pg-run/postgresql.log"
statements_of() {  # <auth header> <url> -> the statement texts, one a line, in order
  bench_sql "ALTER SYSTEM SET log_min_duration_statement = 0" >/dev/null
  bench_sql "SELECT pg_reload_conf()" >/dev/null
  sleep 0.3
  local from
  from=$(wc -c <"$PGLOG")
  curl -fsS -o /dev/null -H "$1" "$2"
  sleep 0.3
  bench_sql "ALTER SYSTEM RESET log_min_duration_statement" >/dev/null
  bench_sql "SELECT pg_reload_conf()" >/dev/null
  tail -c +"$((from + 1))" "$PGLOG" |
    sed -n 's/.*duration: [0-9.]* ms  \(execute\|statement\) [^:]*: \(.*\)$/\2/p; s/.*duration: [0-9.]* ms  statement: \(.*\)$/\1/p' |
    grep -e ' FROM role ' -e ' FROM sites ' || true
}
statements_of "$AUTH" "$LIST" >"$WORK/list.sql"
statements_of "$UAUTH" "$OWN" >"$WORK/own.sql"
for f in list own; do
  if [[ $(wc -l <"$WORK/$f.sql") -ne 2 ]] || ! grep -q ' FROM role ' "$WORK/$f.sql" || ! grep -q ' FROM sites ' "$WORK/$f.sql"; then
    echo "expected the role lookup and the page in the log of the $f list, found:" >&2
    cat "$WORK/$f.sql" >&2
    exit 1
  fi
done
# The role lookup takes the caller's id ($1); the administrator's page the
# limit and offset ($1, $2); the user's page limit, offset and owner ($1-$3).
for f in list own; do
  {
    printf '\\set lim 20\n\\set off 0\n'
    grep ' FROM role ' "$WORK/$f.sql" | sed 's/\$1/:uid/g; s/$/;/'
    grep ' FROM sites ' "$WORK/$f.sql" | sed 's/\$1/:lim/g; s/\$2/:off/g; s/\$3/:uid/g; s/$/;/'
  } >"$WORK/$f.pgb"
done

run_pgbench() {  # <script> <user id> <seconds> [log prefix]; prints "<lists/s> <p99 in ms>"
  local args=(-n -M prepared -c "$POOL" -j 2 -T "$3" -f "$1" -D "uid=$2" -h 127.0.0.1 -p "$PG_PORT" -U postgres)
  if [[ $# -ge 4 ]]; then
    rm -f "$4".*
    pgbench "${args[@]}" -l --log-prefix="$4" quelmarin >"$WORK/pgbench.txt" 2>&1 ||
      { cat "$WORK/pgbench.txt" >&2; return 1; }
    local p99
    # Per-list log: the third field is the latency in microseconds.
    p99="$(cat "$4".* | awk '{print $3}' | sort -n | awk '{v[NR] = $1} END {i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000}')"
    printf '%s %s\n' "$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' "$WORK/pgbench.txt")" "$p99"
  else
    pgbench "${args[@]}" quelmarin >"$WORK/pgbench.txt" 2>&1 || { cat "$WORK/pgbench.txt" >&2; return 1; }
  fi
}

run_wrk() {  # <auth header> <url>; prints "<requests/s> <p99 in ms>", fails on any non-2xx answer
  wrk -t2 -c64 -d"$DURATION" -H "$1" --latency "$2" >"$WORK/wrk.txt" 2>&1
  if grep -q 'Non-2xx' "$WORK/wrk.txt"; then
    echo "$2 answered non-2xx:" >&2
    grep 'Non-2xx' "$WORK/wrk.txt" >&2
    return 1
  fi
  wrk_parse <"$WORK/wrk.txt"
}

wrk -t2 -c64 -d3s -H "$AUTH" "$LIST" >/dev/null 2>&1
wrk -t2 -c64 -d3s -H "$UAUTH" "$OWN" >/dev/null 2>&1
run_pgbench "$WORK/list.pgb" "$ADMIN_ID" 3
run_pgbench "$WORK/own.pgb" "$OWNER_ID" 3

echo "pool $POOL connections; pgbench -c $POOL -j 2 -M prepared"
declare -A RATE
for round in 1 2; do
  for what in own list; do
    if [[ $what == list ]]; then hdr=$AUTH url=$LIST uid=$ADMIN_ID label="admin sites"; else hdr=$UAUTH url=$OWN uid=$OWNER_ID label="own sites  "; fi
    read -r rps p99 < <(run_wrk "$hdr" "$url")
    RATE[$what-server]+="$rps "
    printf 'round %d  %s: %10.0f req/s    p99 %7.2f ms\n' "$round" "$label" "$rps" "$p99"
    read -r rps p99 < <(run_pgbench "$WORK/$what.pgb" "$uid" "$SECONDS_RUN" "$WORK/pgb")
    RATE[$what-pg]+="$rps "
    printf 'round %d  %s pgbench: %10.0f lists/s  p99 %7.2f ms\n' "$round" "$what" "$rps" "$p99"
  done
done

ratio() {  # <name> <server rates> <pgbench rates>
  awk -v name="$1" -v s="$2" -v p="$3" 'BEGIN {
    n = split(s, a, " "); split(p, b, " ");
    for (i = 1; i <= n; i++) { sa += a[i]; pa += b[i] }
    sa /= n; pa /= n;
    printf "mean: %s %.0f req/s, pgbench %.0f lists/s\n", name, sa, pa;
    printf "ratio %s/pgbench: %.2f\n", name, sa / pa }'
}
ratio "own sites" "${RATE[own-server]}" "${RATE[own-pg]}"
ratio "admin sites" "${RATE[list-server]}" "${RATE[list-pg]}"
