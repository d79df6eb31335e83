#!/usr/bin/env bash
# HTTP throughput of GET /api/ping against an nginx on loopback that answers
# the same body with the same content type.
#
#   bench/http.sh            (builds the release build into build-bench/)
#
# Both run in the same run on the same machine, with the same load: wrk with
# 2 threads and 64 keep-alive connections for 10 s (BENCH_DURATION), two
# rounds, alternating server and nginx, after an unmeasured 3 s warm-up of
# each. Printed: requests/s and p99 of each run (with the server's user and
# system CPU time per request, steadier than requests/s on a busy machine),
# the server's resident memory (VmRSS) idle after start and idle after the
# load, and the ratio server/nginx of the mean requests/s as the last line.
#
# Kept even: the server runs its default 2 I/O threads, nginx 2 workers. The
# server writes its "[SECURITY]" and "[HTTP]" lines for every request to a
# file (one write per request); nginx writes its access log to a file too
# (unbuffered, one write per request). nginx would close a keep-alive
# connection after 1000 requests by default; that limit is lifted so that it
# is not slowed by reconnects the server never makes.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
DURATION="${BENCH_DURATION:-10s}"

bench_init
bench_check_idle
bench_install wrk nginx curl
bench_build quelmarin-testhost
bench_services
bench_register_node
bench_start_server

NGINX_PORT="$(free_port)"
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log $WORK/nginx/access.log;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /api/ping {
      default_type "application/json; charset=utf-8";
      return 200 '{"message":"pong","status":"ok"}';
    }
  }
}
CONF
nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
BENCH_PIDS+=("$!")
wait_http "http://127.0.0.1:$NGINX_PORT/api/ping" || { echo "nginx did not start" >&2; exit 1; }

# The two answers must carry the same body and content type.
server_body="$(curl -fsS "http://127.0.0.1:$SERVER_PORT/api/ping")"
nginx_body="$(curl -fsS "http://127.0.0.1:$NGINX_PORT/api/ping")"
server_type="$(curl -fsS -o /dev/null -w '%{content_type}' "http://127.0.0.1:$SERVER_PORT/api/ping")"
nginx_type="$(curl -fsS -o /dev/null -w '%{content_type}' "http://127.0.0.1:$NGINX_PORT/api/ping")"
if [[ "$server_body" != "$nginx_body" || "$server_type" != "$nginx_type" ]]; then
  echo "answers differ: server '$server_type' $server_body, nginx '$nginx_type' $nginx_body" >&2
  exit 1
fi

sleep 1
IDLE_START="$(rss_mib "$SERVER_PID")"

# A short unmeasured run on each first: the first seconds of load pay for
# connection set-up, first-touch page faults and the like on either side.
wrk -t2 -c64 -d3s "http://127.0.0.1:$SERVER_PORT/api/ping" >/dev/null 2>&1
wrk -t2 -c64 -d3s "http://127.0.0.1:$NGINX_PORT/api/ping" >/dev/null 2>&1

# The server's user and system CPU time so far, in clock ticks: the CPU per
# request is a steadier figure than requests/s on a machine that is not idle.
cpu_ticks() { awk '{ print $14, $15 }' "/proc/$SERVER_PID/stat"; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))
SECONDS_RUN="${DURATION%s}"

S_RPS=()
N_RPS=()
for round in 1 2; do
  read -r u0 s0 < <(cpu_ticks)
  read -r rps p99 < <(wrk_rps_p99 "http://127.0.0.1:$SERVER_PORT/api/ping" -t2 -c64 -d"$DURATION")
  read -r u1 s1 < <(cpu_ticks)
  S_RPS+=("$rps")
  printf 'round %d  server: %10.0f req/s  p99 %7.2f ms  CPU per request: user %.2f us, system %.2f us\n' \
    "$round" "$rps" "$p99" \
    "$(awk -v t="$((u1 - u0))" -v r="$rps" -v d="$SECONDS_RUN" -v k="$TICK_US" 'BEGIN { print t * k / (r * d) }')" \
    "$(awk -v t="$((s1 - s0))" -v r="$rps" -v d="$SECONDS_RUN" -v k="$TICK_US" 'BEGIN { print t * k / (r * d) }')"
  read -r rps p99 < <(wrk_rps_p99 "http://127.0.0.1:$NGINX_PORT/api/ping" -t2 -c64 -d"$DURATION")
  N_RPS+=("$rps")
  printf 'round %d  nginx:  %10.0f req/s  p99 %7.2f ms\n' "$round" "$rps" "$p99"
done

sleep 2
IDLE_AFTER="$(rss_mib "$SERVER_PID")"
SECURITY_LINES="$(grep -c '^\[SECURITY\]' "$WORK/server.out" || true)"
printf 'security lines written: %d (%s MiB of server output)\n' "$SECURITY_LINES" \
  "$(du -m "$WORK/server.out" | cut -f1)"
echo "server resident memory: idle after start ${IDLE_START} MiB, idle after load ${IDLE_AFTER} MiB"
awk -v s="${S_RPS[*]}" -v n="${N_RPS[*]}" 'BEGIN {
  split(s, a, " "); split(n, b, " ");
  sa = (a[1] + a[2]) / 2; nb = (b[1] + b[2]) / 2;
  printf "mean: server %.0f req/s, nginx %.0f req/s\n", sa, nb;
  printf "ratio server/nginx: %.2f\n", sa / nb }'
