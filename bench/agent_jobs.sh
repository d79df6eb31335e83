#!/usr/bin/env bash
# The node agent's jobs, timed on a whole node (scripts/node_env.sh: the
# server, the agent, nginx, PostgreSQL and Redis in namespaces of their own
# over throw-away folders; nothing of this machine changes):
#   - user provisioning and site configuration: from the API call to the
#     row's final status (task "completed", site "applied"), 50 jobs each,
#     one after another; p50, p99 and the slowest;
#   - the agent's resident memory idle (after its first reports) and after
#     the jobs;
#   - its CPU time per report interval while idle (3 intervals).
#
#   bench/agent_jobs.sh      (root; builds the release build into build-bench/)
#
# BENCH_JOBS changes the 50. Without a running agent it says so and exits 2:
# there is nothing to measure.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
[[ $(id -u) -eq 0 ]] || { echo "agent_jobs.sh: run as root (the node's namespaces need it)" >&2; exit 1; }

bench_init
bench_check_idle
bench_build quelmarin-server quelmarin-ctl quelmarin-agent
why=$(bash "$ROOT/scripts/node_env.sh" --check) || { echo "agent_jobs.sh: no node here: $why" >&2; exit 1; }

QM_BUILD_DIR=$BUILD bash "$ROOT/scripts/node_env.sh" --keep-logs "$WORK/node-logs" \
  "$PY" "$ROOT/bench/agent_jobs_driver.py" "${BENCH_JOBS:-50}"
