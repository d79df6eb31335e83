#!/usr/bin/env bash
# A whole node in namespaces of its own: PostgreSQL, Redis, the server,
# nginx, PHP-FPM and the node agent, on a machine that is this one seen
# through test folders, so that the agent's useradd, chpasswd and nginx
# reloads change nothing of the host.
#
#   node_env.sh [options] <command> [args...]
#   node_env.sh --check
#
# Runs <command> inside the node once everything is up, with QM_NODE_DIR
# (the test folder) and QM_NODE_API (the server's URL inside) set, and
# exits with its status. Then the namespace's first process is killed,
# which ends every process inside and drops every mount with them, and the
# test folder is removed.
#
# Options:
#   --dir DIR          the test folder (must not exist yet; default: a new
#                      folder below ${TMPDIR:-/var/tmp})
#   --keep-logs DIR    copy the node's logs (server, agent, nginx, services)
#                      into DIR before the test folder goes
#   --no-agent         do not start the agent even when it is built
#   --forward PORT     on the host, listen on 127.0.0.1:PORT and carry each
#                      connection to the server's port 8080 inside (socat;
#                      loopback only, nothing else of the namespace is reachable)
#   --forward-web PORT the same for nginx's port 80 inside
#   --agent-conf K=V   one more line for /etc/quelmarin/agent.conf (repeatable)
# --check exits 0 when this machine can make the namespaces, otherwise it
# prints one line saying why and exits 3.
#
# The node (inside a mount, network and PID namespace, unshare):
#   network     loopback only, brought up; no other interface, no way out
#   /etc        an overlay: the host's /etc below, DIR/etc-upper above, so
#               every write (accounts, nginx and PHP-FPM configuration,
#               /etc/quelmarin) lands in the test folder
#   /var/lib    an overlay as well (nginx's and PHP's state folders)
#   /var/lib/quelmarin, /home, /var/log, /tmp   test folders bound over them
#   /run, /var/mail                             tmpfs
#   MariaDB     data in DIR/mariadb, socket /run/mysqld/mysqld.sock (root by unix_socket)
#   /usr/bin/systemctl  a stand-in (tests/node/systemctl): there is no
#               systemd in the namespace, and reloads go to the node's own
#               nginx and PHP-FPM by signal
# Binaries come from the build folder QM_BUILD_DIR (default: build/ of this
# checkout): quelmarin-server, quelmarin-ctl and, when it exists,
# quelmarin-agent. The administrator is "admin" with a generated password
# (DIR/admin_password inside), the node is registered through the API and
# its agent key written to /etc/quelmarin/agent.conf (0600).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
self=$repo/scripts/node_env.sh

die() { echo "node_env.sh: $*" >&2; exit 1; }

# shellcheck source=scripts/namespaces.sh
source "$repo/scripts/namespaces.sh"

# One line why the node cannot be made here, or nothing.
cannot_reason() {
  local why
  why=$(namespaces_check) || { echo "$why"; return; }
  grep -qw overlay /proc/filesystems 2>/dev/null || { echo "no overlay file system in this kernel"; return; }
}

# --- a local ACME server for the certificate jobs: Debian's pebble on
# loopback, its HTTP-01 checks sent to this node's nginx on port 80. The
# names the tests certify resolve through the overlay's /etc/hosts (pebble
# resolves with the system's resolver when no -dnsserver is given). pebble's
# own listener gets a certificate of a test CA made here, which certbot
# trusts through ACME_CA_BUNDLE (given to certbot's environment alone).
# Runs inside the namespace only (called from inside()).
start_pebble() {
  local D=$1 logs=$2
  local P=$D/pebble
  [[ -n "$D" && -d "$D" ]] || return 1
  command -v pebble >/dev/null || { echo "pebble is not installed: no ACME server"; return 0; }
  mkdir -p "$P"
  printf '127.0.0.1 acme.node.test www.acme.node.test upload.node.test\n' >>/etc/hosts
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=node-test-ca \
    -keyout "$P/ca.key" -out "$P/ca.pem"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$P/key.pem" -out "$P/req.pem"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$P/ext.cnf"
  openssl x509 -req -in "$P/req.pem" -CA "$P/ca.pem" -CAkey "$P/ca.key" -CAcreateserial -days 2 \
    -extfile "$P/ext.cnf" -out "$P/cert.pem"
  printf '{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000", "certificate": "%s", "privateKey": "%s", "httpPort": 80, "tlsPort": 5001, "ocspResponderURL": "", "externalAccountBindingRequired": false}}\n' \
    "$P/cert.pem" "$P/key.pem" >"$P/config.json"
  # No random sleeps before checks, no refused nonces: the test waits for
  # the agent, not for pebble's chaos.
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 \
    pebble -config "$P/config.json" >"$logs/pebble.log" 2>&1 &
  echo "$!" >"$P/pid"
  local i
  for i in $(seq 50); do
    curl -fsS -m 2 --cacert "$P/ca.pem" -o /dev/null https://127.0.0.1:14000/dir && break
    sleep 0.2
  done
  curl -fsS -m 2 --cacert "$P/ca.pem" -o /dev/null https://127.0.0.1:14000/dir
  # The agent's certbot asks pebble.
  printf 'ACME_SERVER_URL=https://127.0.0.1:14000/dir\nACME_CA_BUNDLE=%s\n' "$P/ca.pem" >"$D/acme.conf"
}

# --- inside the namespace ---------------------------------------------------------
# Runs as the namespace's PID 1. Everything below is torn down with it.
inside() {
  local host_dir=$1 no_agent=$2 agent_conf_extra=$3
  shift 3
  local T=$host_dir build=${QM_BUILD_DIR:-$repo/build}
  local logs=$T/logs
  mkdir -p "$logs"
  # The command's output goes where ours went; the set-up's to its log.
  exec 7>&1 8>&2 >>"$logs/setup.log" 2>&1 </dev/null
  echo "== node set-up $(date -u +%FT%TZ)"
  set -x

  # No propagation in either direction: nothing mounted here reaches the
  # host, whatever the host's / is.
  mount --make-rprivate /
  ip link set lo up

  mkdir -p "$T"/{etc-upper,etc-work,varlib-upper,varlib-work,home,log,qm-lib,tmp,bin,state}
  chmod 755 "$T/home" "$T/log" "$T/qm-lib"
  chmod 1777 "$T/tmp"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/etc-upper,workdir=$T/etc-work" /etc
  mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$T/varlib-upper,workdir=$T/varlib-work" /var/lib
  mkdir -p /var/lib/quelmarin
  mount --bind "$T/qm-lib" /var/lib/quelmarin
  mount --bind "$T/home" /home
  mount --bind "$T/log" /var/log
  mount --bind "$T/tmp" /tmp
  mount -t tmpfs -o mode=755 tmpfs /run
  [[ -d /var/mail ]] && mount -t tmpfs -o mode=2775 tmpfs /var/mail
  if [[ -e /usr/bin/systemctl ]]; then
    mount --bind "$repo/tests/node/systemctl" /usr/bin/systemctl
  fi
  local D=$T

  mkdir -p /var/log/nginx /var/log/quelmarin /run/php /var/lib/quelmarin/tmp/uploads \
    /var/lib/quelmarin/backups /etc/quelmarin/ssl /etc/nginx/quelmarin-sites
  chmod 700 /var/lib/quelmarin/backups /var/lib/quelmarin/tmp
  chown www-data:adm /var/log/nginx

  # --- PostgreSQL and Redis, on their usual ports: they are the node's own
  local redis_password_file=$D/redis_password
  (umask 077 && openssl rand -hex 32 >"$redis_password_file")
  bash "$repo/scripts/services.sh" start "$D/state" 5432 6379 --fast \
    --redis-password-file "$redis_password_file"
  local database_url="postgres://postgres@127.0.0.1:5432/quelmarin?sslmode=disable"
  bash "$repo/scripts/migrate.sh" "$database_url"

  # --- MariaDB: Debian's, with a data folder of the test's own and its
  # socket in the namespace's /run; root signs in by socket only
  # (unix_socket), no networking. DIR/mariadb-start starts it again (the
  # tests stop it to show that database jobs wait for it).
  mkdir -p "$D/mariadb"
  chown mysql:mysql "$D/mariadb"
  mariadb-install-db --no-defaults --user=mysql --basedir=/usr --datadir="$D/mariadb" \
    --auth-root-authentication-method=socket --skip-test-db >"$logs/mariadb-install.log" 2>&1
  printf '%s\n' '#!/usr/bin/env bash' \
    'mkdir -p /run/mysqld && chown mysql:mysql /run/mysqld' \
    "/usr/sbin/mariadbd --no-defaults --user=mysql --basedir=/usr --datadir='$D/mariadb' --socket=/run/mysqld/mysqld.sock --pid-file=/run/mysqld/mysqld.pid --skip-networking --log-error='$logs/mariadb.log' </dev/null >/dev/null 2>&1 &" \
    'for i in $(seq 150); do' \
    '  /usr/bin/mariadb-admin --no-defaults --socket=/run/mysqld/mysqld.sock --user=root ping >/dev/null 2>&1 && exit 0' \
    '  sleep 0.2' \
    'done' \
    'exit 1' >"$D/mariadb-start"
  chmod 755 "$D/mariadb-start"
  "$D/mariadb-start"

  # --- the server's and the agent's configuration, in the overlay
  (umask 077 && cat >/etc/quelmarin/config.conf <<EOF
# The whole-node test's server (scripts/node_env.sh).
DATABASE_TYPE=postgres
DATABASE_URL=$database_url
REDIS_HOST=127.0.0.1
REDIS_PORT=6379
REDIS_PASSWORD=$(cat "$redis_password_file")
REDIS_POOL_SIZE=16
EOF
  )
  set +x
  local password
  password=$("$build/quelmarin-ctl" create-admin --username admin </dev/null | sed -n 's/^password: //p')
  [[ -n "$password" ]] || { echo "quelmarin-ctl printed no password"; exit 1; }
  (umask 077 && printf '%s\n' "$password" >"$D/admin_password")
  unset password

  # Secrets from here on (the JWT secret on the server's command): no trace.
  # The server finds the agent on its PATH (GET /api/health); D/bin holds
  # it when it is built.
  if [[ -x "$build/quelmarin-agent" ]]; then
    ln -sf "$build/quelmarin-agent" "$D/bin/quelmarin-agent"
  fi
  openssl rand -base64 48 | tr -d '\n' >"$D/jwt_secret"
  chmod 600 "$D/jwt_secret"
  env -i PATH="$D/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME=/root LANG=C.UTF-8 \
    JWT_SECRET="$(cat "$D/jwt_secret")" ALLOWED_ORIGINS="http://localhost:3000,${QM_NODE_ORIGINS:-http://127.0.0.1:8080}" \
    "$build/quelmarin-server" >"$logs/server.log" 2>&1 &
  echo "$!" >"$D/server.pid"
  local i
  for i in $(seq 150); do
    curl -fsS -m 2 -o /dev/null http://127.0.0.1:8080/api/ping && break
    kill -0 "$(cat "$D/server.pid")" || { tail -n 40 "$logs/server.log"; exit 1; }
    sleep 0.2
  done
  curl -fsS -m 2 -o /dev/null http://127.0.0.1:8080/api/ping
  set -x

  # --- nginx and PHP-FPM: Debian's, with the panel's include and no
  # default site of Debian's (the panel's catch-all answers unknown names)
  install -m 644 "$repo/packaging/agent/nginx-quelmarin.conf" /etc/nginx/conf.d/quelmarin.conf
  rm -f /etc/nginx/sites-enabled/default
  /usr/sbin/nginx -t
  /usr/sbin/nginx
  local fpm
  fpm=$(find /usr/sbin -maxdepth 1 -name 'php-fpm*' -type f | sort -V | tail -n 1)
  if [[ -n "$fpm" ]]; then
    "$fpm" -t
    "$fpm"
  fi

  start_pebble "$D" "$logs"

  # --- the node: registered as an administrator would, then its agent
  QM_NODE_DIR=$D /usr/bin/python3 "$repo/tests/node/node.py" register
  set +x
  local extra
  {
    echo "SERVER_URL=http://127.0.0.1:8080"
    echo "NODE_ID=$(cat "$D/node_id")"
    echo "AGENT_TOKEN=$(cat "$D/agent_token")"
    grep -E '^(DATABASE|REDIS)_' /etc/quelmarin/config.conf
    [[ ! -f "$D/acme.conf" ]] || cat "$D/acme.conf"
    while IFS= read -r extra; do [[ -n "$extra" ]] && echo "$extra"; done <<<"$agent_conf_extra"
  } >"$D/agent.conf.new"
  install -m 600 -o root -g root "$D/agent.conf.new" /etc/quelmarin/agent.conf
  rm -f "$D/agent.conf.new"
  if [[ "$no_agent" == 0 && -x "$build/quelmarin-agent" ]]; then
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      "$build/quelmarin-agent" >"$logs/agent.log" 2>&1 &
    echo "$!" >"$D/agent.pid"
  fi
  echo "== node up $(date -u +%FT%TZ)"
  touch "$D/ready"

  local rc=0
  env QM_NODE_DIR="$D" QM_NODE_API=http://127.0.0.1:8080 QM_BUILD_DIR="$build" "$@" >&7 2>&8 || rc=$?
  # MariaDB stopped cleanly (its data goes with the test folder).
  /usr/bin/mariadb-admin --no-defaults --socket=/run/mysqld/mysqld.sock --user=root shutdown >/dev/null 2>&1 || true
  exit "$rc"
}

# --- outside -------------------------------------------------------------------------
main() {
  local dir="" keep_logs="" no_agent=0 forward="" forward_web="" agent_conf=""
  while (($#)); do
    case $1 in
      --check)
        local why
        why=$(cannot_reason)
        [[ -z "$why" ]] && exit 0
        echo "$why"
        exit 3
        ;;
      --dir) dir=$2; shift 2 ;;
      --keep-logs) keep_logs=$2; shift 2 ;;
      --no-agent) no_agent=1; shift ;;
      --forward) forward=$2; shift 2 ;;
      --forward-web) forward_web=$2; shift 2 ;;
      --agent-conf) agent_conf+=$2$'\n'; shift 2 ;;
      --) shift; break ;;
      -*) die "unknown option $1" ;;
      *) break ;;
    esac
  done
  (($#)) || die "no command (usage: node_env.sh [options] <command> [args...])"
  local why
  why=$(cannot_reason)
  [[ -z "$why" ]] || die "cannot make the node's namespaces: $why"
  local build=${QM_BUILD_DIR:-$repo/build}
  for b in quelmarin-server quelmarin-ctl; do
    [[ -x "$build/$b" ]] || die "$build/$b is missing (build first)"
  done
  [[ -z "$forward$forward_web" ]] || command -v socat >/dev/null || die "socat is missing (scripts/deps.sh)"

  if [[ -z "$dir" ]]; then
    dir=$(mktemp -d "${TMPDIR:-/var/tmp}/qm-node.XXXXXX")
  else
    [[ ! -e "$dir" ]] || die "$dir exists already"
    mkdir -p "$dir"
  fi
  dir=$(cd "$dir" && pwd -P)
  chmod 755 "$dir"
  # The folder must stay visible inside: not below anything the node
  # replaces.
  local p
  for p in /etc /var/lib /home /var/log /tmp /run /var/mail; do
    [[ "$dir/" != "$p/"* ]] || { rmdir "$dir" 2>/dev/null; die "the test folder must not lie below $p ($dir)"; }
  done

  NODE_DIR=$dir
  NODE_PID=""
  FORWARD_PIDS=()
  KEEP_LOGS=$keep_logs
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  # --kill-child: should this script die without its trap, the kernel
  # still kills the namespace's PID 1 and with it everything inside.
  # (unshare's complaint when its child is killed under it is no news.)
  unshare --mount --net --pid --fork --mount-proc --kill-child -- \
    bash "$self" __inside "$dir" "$no_agent" "$agent_conf" "$@" \
    2> >(grep --line-buffered -v 'sigprocmask unblock failed' >&2) &
  local unshare_pid=$!
  # The node's PID 1, as this namespace sees it: unshare's only child.
  local i
  for i in $(seq 100); do
    NODE_PID=$(cat "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null | awk '{print $1}')
    [[ -n "$NODE_PID" ]] && break
    sleep 0.05
  done
  # Forwarders: only when the node is up; each connection is carried by a
  # socat that enters the node's network namespace (nsenter) and connects
  # to the port there.
  if [[ -n "$forward$forward_web" ]]; then
    until [[ -e "$dir/ready" ]]; do
      kill -0 "$unshare_pid" 2>/dev/null || break
      sleep 0.2
    done
    local pair port inner
    for pair in "$forward:8080" "$forward_web:80"; do
      port=${pair%%:*} inner=${pair#*:}
      [[ -n "$port" ]] || continue
      socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
        "EXEC:nsenter --net=/proc/$NODE_PID/ns/net socat STDIO TCP\:127.0.0.1\:$inner" \
        2>>"$dir/logs/forward.log" &
      FORWARD_PIDS+=("$!")
    done
  fi
  local rc=0
  wait "$unshare_pid" || rc=$?
  NODE_PID=""
  if ((rc != 0)) && [[ ! -e "$dir/ready" ]]; then
    echo "node_env.sh: the node did not come up; the end of its set-up log:" >&2
    tail -n 40 "$dir/logs/setup.log" >&2 || true
    for f in "$dir"/logs/server.log "$dir"/state/pg-run/postgresql.log; do
      [[ -s "$f" ]] && { echo "--- $f" >&2; tail -n 15 "$f" >&2; }
    done
  fi
  return "$rc"
}

# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  local rc=$? pid
  for pid in "${FORWARD_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n "${NODE_PID:-}" ]]; then
    # The end of PID 1 is the end of every process in the namespace.
    kill -KILL "$NODE_PID" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  [[ -n "${NODE_DIR:-}" && -d "$NODE_DIR" ]] || exit "$rc"
  if [[ -n "${KEEP_LOGS:-}" ]]; then
    mkdir -p "$KEEP_LOGS"
    cp -r "$NODE_DIR/logs/." "$KEEP_LOGS/" 2>/dev/null || true
    cp "$NODE_DIR/state/pg-run/postgresql.log" "$NODE_DIR/state/redis/redis.log" "$KEEP_LOGS/" 2>/dev/null || true
    cp -r "$NODE_DIR/log/." "$KEEP_LOGS/var-log/" 2>/dev/null || true
  fi
  # Mounts were made only in the namespace; the guard is that nothing of the
  # host is mounted below the folder before it goes.
  if awk -v d="$NODE_DIR/" 'index($2 "/", d) == 1 {found = 1} END {exit !found}' /proc/self/mounts; then
    echo "node_env.sh: mounts remain below $NODE_DIR; not removing it" >&2
    exit "$rc"
  fi
  rm -rf --one-file-system "$NODE_DIR"
  exit "$rc"
}

if [[ "${1:-}" == __inside ]]; then
  shift
  inside "$@"
else
  main "$@"
fi
