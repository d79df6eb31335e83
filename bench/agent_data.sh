#!/usr/bin/env bash
# The agent's site backups and site databases, timed on a whole node
# (scripts/node_env.sh: the server, the agent, MariaDB, nginx, PostgreSQL
# and Redis in namespaces of their own over throw-away folders; nothing of
# this machine changes):
#   - a backup of a 1 GiB site (half random bytes, half text) from the API
#     call to the row "completed", against `tar -cf - ... | zstd -3 -T0`
#     run by hand on the same folders inside the node (once before, once
#     after, so that both see a warm page cache); the agent's resident
#     memory and that of its tar and zstd, sampled every 50 ms;
#   - database creation: 50 jobs from the API call to the row "active",
#     one after another; p50, p99 and the slowest.
#
#   bench/agent_data.sh      (root; builds the release build into build-bench/)
#
# BENCH_SITE_MIB changes the 1024, BENCH_JOBS the 50.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
[[ $(id -u) -eq 0 ]] || { echo "agent_data.sh: run as root (the node's namespaces need it)" >&2; exit 1; }

bench_init
bench_check_idle
bench_build quelmarin-server quelmarin-ctl quelmarin-agent
why=$(bash "$ROOT/scripts/node_env.sh" --check) || { echo "agent_data.sh: no node here: $why" >&2; exit 1; }

QM_BUILD_DIR=$BUILD bash "$ROOT/scripts/node_env.sh" --keep-logs "$WORK/node-logs" \
  "$PY" "$ROOT/bench/agent_data_driver.py" "${BENCH_SITE_MIB:-1024}" "${BENCH_JOBS:-50}"
