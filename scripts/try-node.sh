#!/usr/bin/env bash
# A whole hosting node to try, without touching this machine: the server,
# the node agent, nginx, PHP-FPM, PostgreSQL and Redis in namespaces of
# their own over throw-away folders (scripts/node_env.sh, the same node as
# the whole-node test). Prints the administrator's password and the URLs,
# and stays up until Ctrl-C; then every process and file of the node is
# gone.
#
#   scripts/try-node.sh
#
# Root only. The server inside listens on its port 8080 and nginx on its
# port 80, in a network namespace that has nothing but loopback; this
# machine reaches them through two forwarded loopback ports:
#   QM_TRY_PORT      (default 18080) -> the server's API (127.0.0.1 only)
#   QM_TRY_WEB_PORT  (default 18081) -> nginx, i.e. the sites
# The binaries are built in release mode into build-release/ (as run.sh does).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build=$repo/build-release
port=${QM_TRY_PORT:-18080}
web_port=${QM_TRY_WEB_PORT:-18081}
cd "$repo"
# shellcheck source=scripts/steps.sh
source scripts/steps.sh
step_log=$build/try-node.log
mkdir -p "$build"
: >"$step_log"

die() { echo "try-node.sh: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "run as root (the node's namespaces need it; nothing outside them changes)"
echo "try-node.sh: set-up (full output in $step_log)"
step "install missing packages" bash scripts/deps.sh
why=$(bash scripts/node_env.sh --check) || die "this machine cannot make the node's namespaces: $why"
for p in "$port" "$web_port"; do
  ! ss -Htln "sport = :$p" 2>/dev/null | grep -q . || die "port $p is taken (set QM_TRY_PORT / QM_TRY_WEB_PORT)"
done

if [[ -f "$build/CMakeCache.txt" ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
step configure cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF
targets=(quelmarin-server quelmarin-ctl)
if ninja -C "$build" -t query quelmarin-agent >/dev/null 2>&1; then
  targets+=(quelmarin-agent)
fi
step "build (release, ninja -j2)" cmake --build "$build" -j2 --target "${targets[@]}"

echo "try-node.sh: starting the node (a few seconds)"
export QM_BUILD_DIR=$build
export QM_NODE_ORIGINS="http://127.0.0.1:$port,http://localhost:$port"
# Printed from inside, once the node is up; the password is read there from
# the node's own folder and shown on this terminal only.
# shellcheck disable=SC2016  # expanded inside the node
exec bash scripts/node_env.sh --forward "$port" --forward-web "$web_port" bash -c '
  port=$1 web_port=$2
  agent="not built yet"
  [[ -e "$QM_NODE_DIR/agent.pid" ]] && agent="running (pid $(cat "$QM_NODE_DIR/agent.pid") inside)"
  kill -0 "$(cat "$QM_NODE_DIR/agent.pid" 2>/dev/null || echo 0)" 2>/dev/null || [[ "$agent" == "not built yet" ]] ||
    agent="ended at start (see its log: $QM_NODE_DIR/logs/agent.log)"
  cat <<SUMMARY
try-node.sh: the node is up
  API:            http://127.0.0.1:$port/api   (WebSocket: ws://127.0.0.1:$port/ws)
  administrator:  admin
  password:       $(cat "$QM_NODE_DIR/admin_password")
  node:           $(cat "$QM_NODE_DIR/node_id") (registered; nginx runtime $(cat "$QM_NODE_DIR/runtime_id"))
  agent:          $agent
  sites:          nginx on http://127.0.0.1:$web_port/, e.g.
                  curl --resolve example.test:$web_port:127.0.0.1 http://example.test:$web_port/
  logs:           $QM_NODE_DIR/logs (gone when the node stops)
  stop:           Ctrl-C (every process and file of the node goes with it)
SUMMARY
  exec sleep infinity' _ "$port" "$web_port"
