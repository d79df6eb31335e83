#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ and runs the whole test suite (CTest and the API tests)
# against that build, through scripts/test.sh. Any report of either
# sanitizer ends the process that made it, so it fails the test that ran it.
#
#   scripts/sanitize.sh
#
# Not part of CI (a full sanitizer build takes about three times as long as
# the normal one on two cores). Environment as for scripts/test.sh.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build=${QM_SANITIZE_BUILD_DIR:-$repo/build-asan}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

bash "$repo/scripts/deps.sh" || exit 1
mkdir -p "$build"
# The sanitizer flags live in this build folder's cache; scripts/test.sh
# configures it again without touching them.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >"$build/configure-asan.log" 2>&1 ||
  { cat "$build/configure-asan.log"; exit 1; }

# Leak reports are on: a leak at exit fails the program like any other report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The package's install test wants release binaries, not instrumented ones.
export QM_TEST_PACKAGE=${QM_TEST_PACKAGE:-0}
QM_TEST_BUILD_DIR=$build exec bash "$repo/scripts/test.sh"
