#!/usr/bin/env bash
# Runs inside the test root (scripts/package_test.sh), in a network
# namespace of its own, after the package and the services were installed:
# what postinst made, then the way an operator brings the server up
# (database role, quelmarin-migrate, quelmarin-ctl) and the installed
# binary answering GET /api/ping, then a graceful stop on SIGTERM.
set -euo pipefail

fail() { echo "install_check: FAIL: $*" >&2; exit 1; }
ok() { echo "install_check: ok: $*"; }

# --- what postinst made -------------------------------------------------------
[[ "$(stat -c '%a %U' /etc/quelmarin/env)" == "600 root" ]] || fail "env file mode $(stat -c '%a %U' /etc/quelmarin/env)"
grep -Eq '^JWT_SECRET=[A-Za-z0-9+/]{64}$' /etc/quelmarin/env || fail "env file holds no 48-byte JWT secret"
grep -qx 'WS_REQUIRE_AUTH=true' /etc/quelmarin/env || fail "env file does not require sign-in on /ws"
[[ "$(stat -c '%a' /etc/quelmarin/config.conf)" == 640 ]] || fail "config.conf mode $(stat -c '%a' /etc/quelmarin/config.conf)"
for d in /var/lib/quelmarin /var/lib/quelmarin/backups /var/lib/quelmarin/tmp; do
  [[ -d "$d" ]] || fail "no folder $d"
done
[[ "$(stat -c '%a' /var/lib/quelmarin/backups)" == 700 ]] || fail "backups folder is not 0700"
ok "postinst made the env file, the JWT secret and the folders"

# --- services: the distribution's PostgreSQL cluster and a Redis --------------
pg_ctlcluster 15 main start
password=$(head -c 18 /dev/urandom | base64)
runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -v pw="$password" <<'SQL'
CREATE ROLE quelmarin LOGIN PASSWORD :'pw';
CREATE DATABASE quelmarin OWNER quelmarin;
SQL
# The documented place of the password: the unchanged config.conf names no password.
(umask 077 && printf '127.0.0.1:5432:quelmarin:quelmarin:%s\n' "$password" >/root/.pgpass)
redis-server --port 6379 --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
  --logfile /var/log/redis-test.log
for _ in $(seq 50); do redis-cli -p 6379 ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
ok "PostgreSQL and Redis run"

# --- migrate, first administrator --------------------------------------------
out=$(quelmarin-migrate)
echo "$out"
grep -Eq 'migrate.sh: [1-9][0-9]* new migration' <<<"$out" || fail "quelmarin-migrate applied nothing"
# Again, from a file written the way the server reads it: the last
# DATABASE_URL wins, blanks around key and value go, and pool_max_conns
# (the server's own parameter, which psql refuses) is dropped.
cat >/tmp/qm/alt.conf <<'CONF'
DATABASE_URL=postgres://nobody@127.0.0.1:1/none
# DATABASE_URL=postgres://commented@127.0.0.1:2/out
  DATABASE_URL =  postgres://quelmarin@127.0.0.1:5432/quelmarin?pool_max_conns=4&sslmode=disable  
CONF
out=$(QUELMARIN_CONFIG=/tmp/qm/alt.conf quelmarin-migrate 2>&1) || fail "quelmarin-migrate with alt.conf: $out"
grep -q 'migrate.sh: 0 new migration' <<<"$out" || fail "a second quelmarin-migrate applied again: $out"
quelmarin-ctl create-admin --username admin </dev/null >/dev/null || fail "quelmarin-ctl create-admin"
ok "quelmarin-migrate and quelmarin-ctl work against the configured database"

# --- the installed server -----------------------------------------------------
# The unit's EnvironmentFile, read the way systemd reads plain KEY=value lines.
envs=()
while IFS= read -r line; do
  [[ "$line" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] && envs+=("$line")
done </etc/quelmarin/env
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "${envs[@]}" /usr/bin/quelmarin-server \
  >/var/log/quelmarin-test.log 2>&1 &
server=$!

ping_status() {
  local status
  exec 3<>/dev/tcp/127.0.0.1/8080 || return 1
  printf 'GET /api/ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
  IFS= read -r -t 5 status <&3 || status=""
  exec 3<&-
  echo "${status%$'\r'}"
}
status=""
for _ in $(seq 100); do
  kill -0 "$server" 2>/dev/null || { cat /var/log/quelmarin-test.log >&2; fail "the server exited at start"; }
  status=$(ping_status 2>/dev/null) && [[ -n "$status" ]] && break
  sleep 0.2
done
[[ "$status" == "HTTP/1.1 200"* ]] || { cat /var/log/quelmarin-test.log >&2; fail "GET /api/ping answered '$status'"; }
ok "/usr/bin/quelmarin-server answers GET /api/ping: $status"
# The packaged config.conf names no Redis password: the server says so.
grep -q '^Warning: REDIS_PASSWORD is empty' /var/log/quelmarin-test.log || fail "no warning about the empty REDIS_PASSWORD"

kill -TERM "$server"
rc=0
timeout 60 tail --pid="$server" -f /dev/null || fail "the server did not stop within 60 s of SIGTERM"
wait "$server" || rc=$?
((rc == 0)) || { cat /var/log/quelmarin-test.log >&2; fail "the server stopped with status $rc after SIGTERM"; }
grep -q 'Shutdown complete' /var/log/quelmarin-test.log || fail "no 'Shutdown complete' in the log"
ok "SIGTERM stops the server with status 0"

redis-cli -p 6379 shutdown nosave >/dev/null 2>&1 || true
pg_ctlcluster 15 main stop
