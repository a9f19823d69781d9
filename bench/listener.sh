#!/usr/bin/env bash
# The listener under load, from the real program (no display, driven through a pipe):
#   1. the options page with wrk (2 threads, 32 and then 64 connections, each request
#      on a connection of its own: "Connection: close"), side by side in one run with
#      nginx serving the same bytes as a static file (as many worker processes as
#      cores); requests per second, latency and socket errors of both;
#   2. the program started with its descriptor limit at 1024, 2000 silent clients and
#      200 clients sending a byte every 2 s (each reopened when closed) for 45 s,
#      while a normal client asks for / four times a second;
#   3. Stop with 1000 idle connections open.
# Usage: bench/listener.sh [ROUNDS]   (default 3 rounds of 10 s per tool and count)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
bash scripts/install.sh wrk nginx python3 curl
bash scripts/build.sh vistrel >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pid=""
nginx_pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source bench/program.sh

mkdir -p "$work/photos" "$work/www"
start_program "$work/photos" off
curl -s -o "$work/www/index.html" "$(url "")"
chmod 644 "$work/www/index.html"

nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$nginx_port backlog=1024;
    root $work/www;
    default_type text/html;
  }
}
EOF
nginx -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/index.html" && break; sleep 0.05; done
cmp <(curl -s "$(url "")") <(curl -s "http://127.0.0.1:$nginx_port/index.html") >/dev/null ||
  echo "note: the options page changed between two requests (it shows the time)"

# Requests/s, p99 latency and socket errors of one wrk run.
run_wrk() {  # url connections
  wrk -t2 -c"$2" -d10s --latency -H 'Connection: close' "$1" >"$work/wrk.out" 2>&1
  awk '/Requests\/sec/ { rps = $2 }
       /^ +99%/ { p99 = $2 }
       /Socket errors/ { errors = $0; sub(/^ *Socket errors: */, "", errors) }
       /Non-2xx/ { non2xx = $NF }
       END { printf "%d %s %s|%s\n", rps, p99, (non2xx ? non2xx : 0), (errors ? errors : "none") }' "$work/wrk.out"
}

echo "options page: $(stat -c %s "$work/www/index.html") bytes; $(nproc) cores; $rounds rounds of 10 s per tool and count, side by side"
for connections in 32 64; do
  ours=()
  theirs=()
  for round in $(seq "$rounds"); do
    read -r rps p99 non2xx_errors < <(run_wrk "$(url "")" "$connections")
    ours+=("$rps")
    printf '  %d conns, round %d: vistrel %6d req/s, p99 %-8s non-2xx %s, socket errors: %s\n' \
      "$connections" "$round" "$rps" "$p99" "${non2xx_errors%%|*}" "${non2xx_errors#*|}"
    read -r rps p99 non2xx_errors < <(run_wrk "http://127.0.0.1:$nginx_port/index.html" "$connections")
    theirs+=("$rps")
    printf '  %d conns, round %d: nginx   %6d req/s, p99 %-8s non-2xx %s, socket errors: %s\n' \
      "$connections" "$round" "$rps" "$p99" "${non2xx_errors%%|*}" "${non2xx_errors#*|}"
  done
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%d connections: vistrel %s req/s, nginx %s req/s (medians), ratio %s\n' "$connections" "$a" "$b" "$(ratio "$a" "$b")"
done
kill "$nginx_pid" 2>/dev/null || true
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
stop_program

echo
start_program "$work/photos" off 1024
echo "descriptor limit of the program: $(awk '/Max open files/ { print $4 }' "/proc/$pid/limits")"
python3 bench/flood.py crowd "$port" "$pid" 45 2000 200
stop_program

echo
start_program "$work/photos" off
python3 bench/flood.py stop "$port" "$work/in" "$work/out" 1000
stop_program
