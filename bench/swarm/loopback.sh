#!/bin/bash
# A crowd on one machine, as a new user would try it: VIEWERS `strumio proxy` processes on
# loopback, each with its own cache, settings and share client, one viewer starting every
# INTERVAL seconds, all fetching one MIB MiB video with curl from an nginx held to RATE a
# connection. Run once with the progressive rules and once with the classic rules
# (progressive = 0), it prints for each the origin's body bytes from nginx's access log
# over the bytes the viewers received, every viewer's time beside the origin alone's (a
# direct curl), and whether every copy is the origin's byte for byte.
# Usage: bench/swarm/loopback.sh [VIEWERS [INTERVAL [MIB [RATE]]]]   (8 3 32 2m)
set -euo pipefail

viewers=${1:-8}
interval=${2:-3}
mib=${3:-32}
rate=${4:-2m}
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build
cmake --build "$build" -j "${STRUMIO_JOBS:-4}" --target strumio_tool strumio strumio-tracker >/dev/null
work=$(mktemp -d /tmp/strumio-loopback.XXXXXX)
pids=()
# Only what this script started ends, by its PID.
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits up to 10 s for a pattern in a file; prints the first match.
await() {
  for _ in $(seq 200); do
    if grep -qE "$2" "$1" 2>/dev/null; then grep -oE "$2" "$1" | head -1; return 0; fi
    sleep 0.05
  done
  echo "loopback.sh: no '$2' in $1" >&2
  return 1
}

# nginx's worker may run as another user: it must be able to read the video.
chmod 755 "$work"
mkdir -p "$work/www"
head -c $((mib << 20)) /dev/urandom >"$work/www/crowd.mp4"
cp "$work/www/crowd.mp4" "$work/www/alone.mp4"
want=$(md5sum <"$work/www/crowd.mp4" | cut -d' ' -f1)
size=$((mib << 20))

origin_alone() {
  local port=$1
  curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/alone.mp4"
}

run() {
  local progressive=$1 dir="$work/run-$1"
  mkdir -p "$dir"
  local nginx_port
  nginx_port=$(free_port)
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log $dir/access.log;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    limit_rate $rate;
  }
}
EOF
  nginx -c "$dir/nginx.conf" -p "$dir" 2>"$dir/nginx.out" &
  pids+=($!)
  "$build/tracker/strumio-tracker" --http 127.0.0.1:0 --probe-port 0 --announce-port 0 \
    --db :memory: >"$dir/tracker.out" 2>&1 &
  pids+=($!)
  local ports http probe announce
  ports=$(await "$dir/tracker.out" 'http=127.0.0.1:[0-9]+ probe=[0-9]+ announce=[0-9]+')
  http=$(echo "$ports" | sed -E 's/.*http=127.0.0.1:([0-9]+).*/\1/')
  probe=$(echo "$ports" | sed -E 's/.*probe=([0-9]+).*/\1/')
  announce=$(echo "$ports" | sed -E 's/.*announce=([0-9]+).*/\1/')
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.05; done
  local alone
  alone=$(origin_alone "$nginx_port")
  local proxy_ports=()
  for i in $(seq 0 $((viewers - 1))); do
    local v="$dir/v$i"
    mkdir -p "$v/cache" "$v/config" "$v/data"
    printf 'trackerHost = 127.0.0.1:%s\ntrackerProbePort = %s\ntrackerAnnouncePort = %s\nreportHost = 127.0.0.1:%s\nprogressive = %s\n' \
      "$http" "$probe" "$announce" "$http" "$progressive" >"$v/strumio.conf"
    STRUMIO_CONFIG="$v/strumio.conf" XDG_CONFIG_HOME="$v/config" XDG_DATA_HOME="$v/data" \
      "$build/tools/strumio" proxy --listen 127.0.0.1:0 --cache "$v/cache" --uid "loopback-viewer-$i" \
      -v >"$v/proxy.out" 2>&1 &
    pids+=($!)
    proxy_ports+=("$(await "$v/proxy.out" 'listening on 127.0.0.1:[0-9]+' | sed -E 's/.*://')")
  done
  sleep 1  # the share clients announce themselves
  local curls=()
  for i in $(seq 0 $((viewers - 1))); do
    curl -s -x "http://127.0.0.1:${proxy_ports[$i]}" -o "$dir/v$i/copy" -w '%{time_total}' \
      "http://127.0.0.1:$nginx_port/crowd.mp4" >"$dir/v$i/time" &
    curls+=($!)
    [ "$i" -lt $((viewers - 1)) ] && sleep "$interval"
  done
  for pid in "${curls[@]}"; do wait "$pid" || true; done
  local origin exact=yes slowest=0 line=""
  origin=$(awk '$7 == "/crowd.mp4" { sum += $10 } END { print sum + 0 }' "$dir/access.log")
  for i in $(seq 0 $((viewers - 1))); do
    local t got
    t=$(cat "$dir/v$i/time")
    got=$(md5sum <"$dir/v$i/copy" | cut -d' ' -f1)
    [ "$got" = "$want" ] || exact=no
    line="$line $t"
    slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN { print (b > a) ? b : a }')
  done
  awk -v p="$progressive" -v o="$origin" -v all=$((size * viewers)) -v alone="$alone" \
    -v slowest="$slowest" -v exact="$exact" -v times="$line" 'BEGIN {
      printf "%-16s origin %6.1f MiB of %6.1f MiB = %5.1f %%   origin alone %6.2f s   slowest viewer %6.2f s (%.2f of it)   byte-exact %s\n",
        (p == 1 ? "progressive" : "classic rules"), o / 1048576, all / 1048576, 100 * o / all,
        alone, slowest, slowest / alone, exact
      printf "%-16s viewer times:%s\n", "", times
    }'
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

echo "loopback crowd: $viewers proxies, one every $interval s, $mib MiB, nginx limit_rate $rate"
run 1
run 0
