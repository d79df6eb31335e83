#!/usr/bin/env bash
# The one test command: installs what is missing, builds everything into
# build/, starts a throw-away PostgreSQL and Redis, applies the migrations,
# runs CTest (unit + integration) and pytest (tests/api), and stops the
# services again on every way out. Exits non-zero when any step fails.
#
# Works from any directory, as root, without a terminal (CI=true).
# Environment: QM_TEST_PG_PORT / QM_TEST_REDIS_PORT choose the preferred
# ports (55433 / 56380); a taken port is replaced by a free one.
# QM_TEST_BUILD_DIR builds elsewhere than build/ (a second checkout's
# developer, say, who must not disturb the main build).
# While working on one area: QM_TEST_CTEST_REGEX runs only the CTest tests
# whose names match it (ctest -R), and QM_TEST_PYTEST_ARGS replaces the API
# test selection (e.g. "tests/api/test_sites.py -k delete").
# Then the whole-node test (tests/node in namespaces of its own,
# scripts/node_env.sh) and, last, the Debian package's install test
# (scripts/package_test.sh, with the binaries of this build); both are left
# out when either selection is set. QM_TEST_NODE / QM_TEST_PACKAGE = 1 runs
# them anyway, = 0 never.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build=${QM_TEST_BUILD_DIR:-$repo/build}
logs=$build/test-logs
cd "$repo" || exit 1
exec </dev/null
# shellcheck source=scripts/steps.sh
source "$repo/scripts/steps.sh"
# shellcheck source=scripts/namespaces.sh
source "$repo/scripts/namespaces.sh"
# apt's, the build's and the services' output: one line each on the
# terminal, everything in this file.
mkdir -p "$logs"
step_log=$logs/setup.log
: >"$step_log"

declare -a phase_names=() phase_secs=() summary=()
state=""
failed=0

log() { printf '== %s\n' "$*"; }

phase_start() { phase_t0=$SECONDS; log "$1"; }
phase_end() {
  phase_names+=("$1")
  phase_secs+=($((SECONDS - phase_t0)))
  log "$1 took $((SECONDS - phase_t0))s"
}

# shellcheck disable=SC2317  # called through the EXIT trap
finish() {
  local rc=$? line
  ((failed)) && rc=1
  if [[ -n "$state" ]]; then
    bash "$repo/scripts/services.sh" stop "$state" >/dev/null 2>&1 ||
      echo "test.sh: could not stop the services of $state" >&2
    rm -rf "$state"
  fi
  echo
  echo "== timings"
  local i
  for i in "${!phase_names[@]}"; do
    printf '   %-16s %4ss\n' "${phase_names[$i]}" "${phase_secs[$i]}"
  done
  echo "== summary"
  for line in "${summary[@]}"; do
    echo "   $line"
  done
  if ((rc == 0)); then
    echo "== PASS"
  else
    echo "== FAIL"
  fi
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_free() {
  ! ss -Htln "sport = :$1" 2>/dev/null | grep -q .
}

# The preferred port when it is free, else the next free one above it.
pick_port() {
  local p=$1
  while ! port_free "$p"; do
    p=$((p + 1))
    ((p < 65000)) || { echo "test.sh: no free port" >&2; return 1; }
  done
  echo "$p"
}

# --- deps -------------------------------------------------------------------
phase_start deps
if ! step "install missing packages" bash "$repo/scripts/deps.sh"; then
  summary+=("deps: FAILED")
  phase_end deps
  exit 1
fi
phase_end deps

# --- layers -------------------------------------------------------------------
# The include lists against the layer order (scripts/check_layers.sh); fast,
# and a broken order fails the run without stopping the rest.
if bash "$repo/scripts/check_layers.sh"; then
  summary+=("layers: ok")
else
  summary+=("layers: FAILED (see above)")
  failed=1
fi

# --- configure + build --------------------------------------------------------
phase_start "configure+build"
mkdir -p "$build"
# A build/ configured by another generator cannot be reused by this one.
if [[ -f "$build/CMakeCache.txt" ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake_args=(-S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=ON)
if command -v ccache >/dev/null; then
  cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if ! step configure cmake "${cmake_args[@]}"; then
  summary+=("build: FAILED (configure)" "ctest: not run" "pytest: not run")
  phase_end "configure+build"
  exit 1
fi
if ! step "build (ninja -j2)" cmake --build "$build" -j2; then
  summary+=("build: FAILED" "ctest: not run" "pytest: not run")
  phase_end "configure+build"
  exit 1
fi
summary+=("build: ok")
phase_end "configure+build"

# --- services -----------------------------------------------------------------
phase_start services
state=$(mktemp -d "${TMPDIR:-/tmp}/qm-test.XXXXXX")
pg_port=$(pick_port "${QM_TEST_PG_PORT:-55433}") || exit 1
redis_port=$(pick_port "${QM_TEST_REDIS_PORT:-56380}") || exit 1
if [[ "$redis_port" == "$pg_port" ]]; then
  redis_port=$(pick_port $((pg_port + 1))) || exit 1
fi
if ! step "start PostgreSQL and Redis" bash "$repo/scripts/services.sh" start "$state" "$pg_port" "$redis_port" --fast; then
  summary+=("services: FAILED" "ctest: not run" "pytest: not run")
  phase_end services
  exit 1
fi
# The migrations run once, into a template; every integration test program
# (tests/support/testdb.sh, called by CTest) and the API tests work in
# copies of it, so programs can run side by side without meeting each
# other's rows.
export QM_TEST_TEMPLATE_DATABASE=quelmarin_template
export QM_TEST_DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/quelmarin?sslmode=disable"
export QM_TEST_REDIS_ADDR="127.0.0.1:$redis_port"
export QM_BUILD_DIR=$build
export QM_TEST_LOG_DIR=$logs
template_url="postgres://postgres@127.0.0.1:$pg_port/$QM_TEST_TEMPLATE_DATABASE?sslmode=disable"
if ! step "migrate the template database" bash -c '
    bash "$1/tests/support/testdb.sh" new-template "$2" &&
      bash "$1/scripts/migrate.sh" "$3" &&
      bash "$1/tests/support/testdb.sh" create quelmarin' _ "$repo" "$QM_TEST_TEMPLATE_DATABASE" "$template_url"; then
  summary+=("migrations: FAILED" "ctest: not run" "pytest: not run")
  phase_end services
  exit 1
fi
phase_end services

# --- ctest --------------------------------------------------------------------
phase_start ctest
# Every test has its own time limit (tests/CMakeLists.txt); --timeout is the
# limit of any test that has none.
ctest_select=()
[[ -n "${QM_TEST_CTEST_REGEX:-}" ]] && ctest_select=(-R "$QM_TEST_CTEST_REGEX")
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 "${ctest_select[@]}" 2>&1 | tee "$logs/ctest.log"
ctest_rc=${PIPESTATUS[0]}
ctest_line=$(grep -E '^[0-9]+% tests passed' "$logs/ctest.log" | tail -n 1)
if grep -q 'No tests were found' "$logs/ctest.log"; then
  ctest_line="no tests found"
fi
if ((ctest_rc == 0)); then
  summary+=("ctest: ok (${ctest_line:-no summary})")
else
  summary+=("ctest: FAILED (${ctest_line:-exit status $ctest_rc})")
  failed=1
fi
phase_end ctest

# --- pytest -------------------------------------------------------------------
phase_start pytest
shopt -s nullglob
api_tests=("$repo"/tests/api/test_*.py "$repo"/tests/api/*_test.py)
shopt -u nullglob
# A test still running after --timeout seconds fails with its stack, and
# its fixtures still stop the servers it started.
pytest_select=("$repo/tests/api" "$repo/tests/scripts")
# shellcheck disable=SC2206  # the selection is words on purpose
[[ -n "${QM_TEST_PYTEST_ARGS:-}" ]] && pytest_select=($QM_TEST_PYTEST_ARGS)
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest "${pytest_select[@]}" -p no:cacheprovider \
  -q -rfEsxX --timeout 180 --durations 15 2>&1 | tee "$logs/pytest.log"
pytest_rc=${PIPESTATUS[0]}
pytest_line=$(grep -E '^=* ?[0-9]+ (passed|failed|error|skipped|xfailed|xpassed|deselected)|no tests ran' \
  "$logs/pytest.log" | tail -n 1 | sed -E 's/^=+ //; s/ =+$//')
if ((pytest_rc == 5 && ${#api_tests[@]} == 0)); then
  summary+=("pytest: ok (no test files in tests/api)")
elif ((pytest_rc == 0)); then
  summary+=("pytest: ok (${pytest_line:-no summary})")
else
  summary+=("pytest: FAILED (${pytest_line:-exit status $pytest_rc})")
  failed=1
fi
phase_end pytest

# --- the whole node -------------------------------------------------------------
# tests/node inside a node of its own (scripts/node_env.sh: mount, network
# and PID namespaces over test folders, with PostgreSQL, Redis, the server,
# nginx and the agent of this build). Skipped with one line where this
# machine cannot make the namespaces; left out like the package step when a
# selection is set (QM_TEST_NODE=1 runs it anyway, QM_TEST_NODE=0 never).
run_node=1
[[ -n "${QM_TEST_CTEST_REGEX:-}${QM_TEST_PYTEST_ARGS:-}" ]] && run_node=0
[[ -n "${QM_TEST_NODE:-}" ]] && run_node=$QM_TEST_NODE
if [[ "$run_node" == 1 ]]; then
  phase_start node
  if ! why=$(bash "$repo/scripts/node_env.sh" --check); then
    summary+=("node: skipped ($why)")
    echo "  whole-node test: skipped, $why"
  else
    rm -rf "$logs/node"
    PYTHONDONTWRITEBYTECODE=1 bash "$repo/scripts/node_env.sh" --keep-logs "$logs/node" \
      /usr/bin/python3 -m pytest "$repo/tests/node" -p no:cacheprovider -q -rfEsxX --timeout 300 \
      2>&1 | tee "$logs/node.log"
    node_rc=${PIPESTATUS[0]}
    node_line=$(grep -E '^=* ?[0-9]+ (passed|failed|error|skipped|xfailed|xpassed)' "$logs/node.log" |
      tail -n 1 | sed -E 's/^=+ //; s/ =+$//')
    if ((node_rc == 0)); then
      summary+=("node: ok (${node_line:-no summary}; logs in $logs/node)")
    else
      summary+=("node: FAILED (${node_line:-exit status $node_rc}; logs in $logs/node)")
      failed=1
    fi
  fi
  phase_end node
fi

# --- OpenAPI document -----------------------------------------------------------
# Lints docs/openapi.yaml (rules in docs/redocly.yaml), generates TypeScript
# types from it and type-checks them, with the npm packages pinned in
# tools/openapi (installed into the build folder, again only when the lock
# file changes). They are installed by scripts/npm_lock_install.py, npm or
# not: it needs only Node.js to run them, and checks every tarball against
# the lock before unpacking it. Skipped with a line when Node.js or the
# registry cannot be reached; a failing lint or generation fails the run.
phase_start openapi
openapi_tools() {
  local tools=$build/openapi-tools
  if ! command -v node >/dev/null; then
    summary+=("openapi: skipped (Node.js is not installed)")
    echo "  openapi tools: skipped, Node.js is not installed"
    return 0
  fi
  mkdir -p "$tools"
  if ! cmp -s "$repo/tools/openapi/package-lock.json" "$tools/package-lock.json" ||
    [[ ! -x "$tools/node_modules/.bin/redocly" ]]; then
    if ! /usr/bin/python3 "$repo/scripts/npm_lock_install.py" --ping >>"$step_log" 2>&1; then
      summary+=("openapi: skipped (the npm registry cannot be reached)")
      echo "  openapi tools: skipped, the npm registry cannot be reached"
      return 0
    fi
    rm -f "$tools/package-lock.json"
    step "install the OpenAPI tools (from the lock file)" \
      timeout 600 /usr/bin/python3 "$repo/scripts/npm_lock_install.py" \
      --lock "$repo/tools/openapi/package-lock.json" --dest "$tools" || return 1
    cp "$repo/tools/openapi/package.json" "$repo/tools/openapi/package-lock.json" "$tools/"
  fi
  # The linter would otherwise report to its makers and look for a newer
  # version of itself (running `npm -v` for the report) after every lint.
  step "lint docs/openapi.yaml" env REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true \
    "$tools/node_modules/.bin/redocly" lint \
    --config "$repo/docs/redocly.yaml" "$repo/docs/openapi.yaml" || return 1
  step "generate TypeScript types" "$tools/node_modules/.bin/openapi-typescript" \
    "$repo/docs/openapi.yaml" -o "$build/openapi.d.ts" || return 1
  step "type-check the generated types" "$tools/node_modules/.bin/tsc" --noEmit --strict \
    "$build/openapi.d.ts" || return 1
  summary+=("openapi: ok (lint, types: $build/openapi.d.ts)")
}
step_log=$logs/openapi.log
: >"$step_log"
if ! openapi_tools; then
  summary+=("openapi: FAILED (see $step_log)")
  failed=1
fi
phase_end openapi

# --- Debian package -------------------------------------------------------------
# The package's install test (scripts/package_test.sh) with the binaries
# built above; its whole output goes to package.log.
run_package=1
[[ -n "${QM_TEST_CTEST_REGEX:-}${QM_TEST_PYTEST_ARGS:-}" ]] && run_package=0
[[ -n "${QM_TEST_PACKAGE:-}" ]] && run_package=$QM_TEST_PACKAGE
if [[ "$run_package" == 1 ]]; then
  phase_start package
  step_log=$logs/package.log
  : >"$step_log"
  if ! why=$(namespaces_check); then
    summary+=("package: skipped ($why)")
    echo "  package install test: skipped, $why"
  elif step "install test of the Debian package" \
    env QM_PACKAGE_BUILD_DIR="$build" bash "$repo/scripts/package_test.sh"; then
    summary+=("package: ok (installed into a clean Debian 12 root; see $step_log)")
  else
    summary+=("package: FAILED (see $step_log)")
    failed=1
  fi
  phase_end package
fi

exit "$failed"
