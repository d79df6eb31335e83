#!/usr/bin/env bash
# The file manager's heavy paths through the API of the release build:
#
#   upload   POST /api/sites/:id/files/upload of a 1 GiB file (multipart,
#            streamed from disk by curl) into the upload spool, in MiB/s,
#            against dd writing the same size to the same disk in the same
#            run (both flushed with fsync at the end, as the spool file is).
#            The server's resident memory is sampled every 0.1 s during the
#            upload and printed as its peak above the idle figure before it.
#   listing  GET /api/sites/:id/files?path=/many&limit=100 of a folder of
#            10 000 files (each page reads, stats and sorts the whole
#            folder): ms per listing on one connection, then requests/s on
#            4 connections; wrk for 10 s each (BENCH_DURATION).
#   extract  POST /api/sites/:id/files/extract of a ZIP of 10 000 small
#            files (100 folders of 100), three times into fresh folders:
#            entries/s of each run and of the median.
#
#   bench/files.sh           (builds the release build into build-bench/,
#                             or into BENCH_BUILD_DIR)
#
# BENCH_UPLOAD_MIB changes the upload size (default 1024). Fails when an
# answer is not the expected one. Needs about 3 GiB free below /tmp.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
DURATION="${BENCH_DURATION:-10s}"
UPLOAD_MIB="${BENCH_UPLOAD_MIB:-1024}"
PASSWORD="bench-password-0123"
ENTRIES=10000

bench_init
bench_check_idle
bench_install wrk curl
bench_build quelmarin-testhost quelmarin-ctl
bench_services
bench_register_node
bench_create_admin "$PASSWORD"

SITE_DIR="$WORK/site"
mkdir -p "$SITE_DIR" "$WORK/spool"
SITE_ID="$(bench_sql "INSERT INTO sites (domain, owner_id, docroot, stack)
  VALUES ('files.example.com', (SELECT id FROM user_account WHERE username = 'bench-admin'), '$SITE_DIR', 'php')
  RETURNING id::text" | head -n 1)"

export quelmarin_UPLOAD_SPOOL_DIR="$WORK/spool"
bench_start_server
BASE="http://127.0.0.1:$SERVER_PORT/api"
TOKEN="$(curl -fsS -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench-admin\",\"password\":\"$PASSWORD\"}" "$BASE/auth/login" |
  "$PY" -c 'import json, sys; print(json.load(sys.stdin)["access_token"])')"
AUTH="Authorization: Bearer $TOKEN"

# --- upload ---------------------------------------------------------------------
dd if=/dev/zero of="$WORK/upload.bin" bs=1M count="$UPLOAD_MIB" status=none
sync
t0=$(date +%s.%N)
dd if=/dev/zero of="$WORK/dd.bin" bs=1M count="$UPLOAD_MIB" conv=fsync status=none
t1=$(date +%s.%N)
rm -f "$WORK/dd.bin"
DD_MIBS=$(awk -v n="$UPLOAD_MIB" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')

# Idle: after a few answered requests, so that the figure includes what
# any request allocates once.
for _ in 1 2 3; do curl -fsS -o /dev/null -H "$AUTH" "$BASE/sites/$SITE_ID/files"; done
IDLE=$(rss_mib "$SERVER_PID")
(while kill -0 "$SERVER_PID" 2>/dev/null; do rss_mib "$SERVER_PID"; echo; sleep 0.1; done) >"$WORK/rss.txt" &
SAMPLER=$!
BENCH_PIDS+=("$SAMPLER")
read -r code secs < <(curl -sS -o "$WORK/upload.json" -w '%{http_code} %{time_total}\n' --max-time 900 \
  -H "$AUTH" -F "file=@$WORK/upload.bin;filename=big.bin" "$BASE/sites/$SITE_ID/files/upload?path=/")
kill "$SAMPLER" 2>/dev/null || true
wait "$SAMPLER" 2>/dev/null || true
[[ "$code" == 202 ]] || { echo "the upload answered $code: $(cat "$WORK/upload.json")" >&2; exit 1; }
spooled=$(find "$WORK/spool" -type f -printf '%s\n' | head -n 1)
[[ "$spooled" == $((UPLOAD_MIB * 1024 * 1024)) ]] || { echo "the spool file has $spooled bytes" >&2; exit 1; }
rm -f "$WORK/upload.bin" "$WORK/spool"/*
PEAK=$(sort -n "$WORK/rss.txt" | tail -n 1)
awk -v n="$UPLOAD_MIB" -v s="$secs" -v dd="$DD_MIBS" -v idle="$IDLE" -v peak="$PEAK" 'BEGIN {
  up = n / s;
  printf "upload:  %d MiB in %.1f s: %.0f MiB/s; dd to the same disk %.0f MiB/s; ratio %.2f\n", n, s, up, dd, up / dd;
  printf "upload:  server RSS idle %.1f MiB, peak during the upload %.1f MiB (+%.1f MiB)\n", idle, peak, peak - idle }'

# --- listing --------------------------------------------------------------------
mkdir "$SITE_DIR/many"
"$PY" - "$SITE_DIR/many" "$ENTRIES" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, f"file-{i:05d}.txt"), "w") as f:
        f.write("x" * (i % 100))
PY
LIST="$BASE/sites/$SITE_ID/files?path=/many&limit=100"
shown="$(curl -fsS -H "$AUTH" "$LIST" |
  "$PY" -c 'import json, sys; d = json.load(sys.stdin)["data"]; print(len(d["entries"]), d["has_more"])')"
[[ "$shown" == "100 True" ]] || { echo "the listing answered $shown" >&2; exit 1; }
wrk -t1 -c1 -d2s -H "$AUTH" "$LIST" >/dev/null 2>&1
wrk -t1 -c1 -d"$DURATION" -H "$AUTH" --latency "$LIST" >"$WORK/list1.txt" 2>&1
wrk -t2 -c4 -d"$DURATION" -H "$AUTH" --latency "$LIST" >"$WORK/list4.txt" 2>&1
if grep -q 'Non-2xx' "$WORK/list1.txt" "$WORK/list4.txt"; then
  echo "the listing answered non-2xx" >&2
  exit 1
fi
read -r rps1 p991 < <(wrk_parse <"$WORK/list1.txt")
read -r rps4 p994 < <(wrk_parse <"$WORK/list4.txt")
awk -v n="$ENTRIES" -v r1="$rps1" -v p1="$p991" -v r4="$rps4" -v p4="$p994" 'BEGIN {
  printf "listing: folder of %d entries, 1 connection: %.1f ms per listing (%.0f req/s, p99 %.1f ms)\n", n, 1000 / r1, r1, p1;
  printf "listing: 4 connections: %.0f req/s, p99 %.1f ms\n", r4, p4 }'

# --- extraction -----------------------------------------------------------------
"$PY" - "$WORK/pack.zip" "$ENTRIES" <<'PY'
import sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(n):
        z.writestr(f"dir{i // 100:03d}/file{i % 100:03d}.txt", f"entry {i}\n" * 10)
PY
RATES=()
for run in 1 2 3; do
  mkdir "$SITE_DIR/x$run"
  cp "$WORK/pack.zip" "$SITE_DIR/x$run/pack.zip"
  read -r code secs < <(curl -sS -o "$WORK/extract.json" -w '%{http_code} %{time_total}\n' --max-time 600 \
    -H "$AUTH" -H 'Content-Type: application/json' -d "{\"path\":\"/x$run/pack.zip\"}" \
    "$BASE/sites/$SITE_ID/files/extract")
  [[ "$code" == 200 ]] || { echo "the extraction answered $code: $(cat "$WORK/extract.json")" >&2; exit 1; }
  written=$(find "$SITE_DIR/x$run" -type f -name 'file*.txt' | wc -l)
  [[ "$written" == "$ENTRIES" ]] || { echo "the extraction wrote $written files" >&2; exit 1; }
  rate=$(awk -v n="$ENTRIES" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')
  RATES+=("$rate")
  printf 'extract: run %d: %d entries in %.2f s: %d entries/s\n' "$run" "$ENTRIES" "$secs" "$rate"
done
median=$(printf '%s\n' "${RATES[@]}" | sort -n | sed -n 2p)
printf 'extract: median %d entries/s\n' "$median"
