#!/usr/bin/env bash
# Runs one libFuzzer target for a while.
#
#   scripts/fuzz.sh TARGET MINUTES [--add]
#
# TARGET is paths, multipart or http_head (fuzz/<TARGET>_fuzz.cpp). The
# target is built with clang, libFuzzer and the address and undefined
# behaviour sanitizers into build-fuzz/ (clang is installed first when
# missing), then runs for MINUTES minutes on one core, starting from the
# corpus in the tree (fuzz/corpus/TARGET/). The inputs it finds go to
# build-fuzz/corpus/TARGET/; with --add, those that reach code the tree's
# corpus does not are merged into fuzz/corpus/TARGET/ at the end.
#
# A crash, a sanitizer report or a broken invariant stops the run; the
# input that caused it is left in build-fuzz/artifacts/TARGET/ and the
# script exits non-zero. Fix the cause, then copy the input into
# fuzz/corpus/TARGET/ so that the CTest replay (fuzz.TARGET) keeps it.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build=${QM_FUZZ_BUILD_DIR:-$repo/build-fuzz}
clang_version=16  # the first Debian 12 clang whose C++23 mode has std::expected

usage() { echo "usage: scripts/fuzz.sh paths|multipart|http_head MINUTES [--add]" >&2; exit 2; }
(($# >= 2 && $# <= 3)) || usage
target=$1
minutes=$2
add=0
if (($# == 3)); then
  [[ $3 == --add ]] || usage
  add=1
fi
[[ -f "$repo/fuzz/${target}_fuzz.cpp" ]] || usage
[[ $minutes =~ ^[0-9]+$ ]] && ((minutes > 0)) || usage

# The build's own dependencies, then clang and its fuzzer runtime, which
# only this script needs.
bash "$repo/scripts/deps.sh"
packages=("clang-$clang_version" "libclang-rt-$clang_version-dev")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "fuzz.sh: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "fuzz.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-confold \
    "${missing[@]}" </dev/null
fi

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="clang++-$clang_version" -DQM_BUILD_TESTS=OFF -DQM_BUILD_FUZZ=ON >/dev/null
fi
nice -n 5 ninja -C "$build" -j2 "${target}_fuzz"

work=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$work" "$artifacts"
seconds=$((minutes * 60))
echo "fuzz.sh: running $target for $minutes min (new inputs in $work)"
rc=0
# One process (the machine is shared); a crash ends the run with the input
# in $artifacts.
"$build/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "$work" "$repo/fuzz/corpus/$target" >"$build/$target.log" 2>&1 || rc=$?
grep -E '^#[0-9]+.*DONE|^Done |stat::(number_of_executed_units|peak_rss_mb)' "$build/$target.log" || true

if ((rc != 0)); then
  grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$build/$target.log" | head -n 20 >&2 || true
  echo "fuzz.sh: $target failed (log: $build/$target.log; inputs: $artifacts)" >&2
  exit "$rc"
fi

if ((add)); then
  before=$(find "$repo/fuzz/corpus/$target" -type f | wc -l)
  "$build/${target}_fuzz" -merge=1 "$repo/fuzz/corpus/$target" "$work" >"$build/$target.merge.log" 2>&1
  after=$(find "$repo/fuzz/corpus/$target" -type f | wc -l)
  echo "fuzz.sh: added $((after - before)) inputs to fuzz/corpus/$target"
fi
echo "fuzz.sh: $target ran $minutes min without a failure"
