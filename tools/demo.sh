#!/bin/bash
# The end-to-end scenario: nginx serves a generated video from a temporary configuration
# on a free loopback port, the reference tracker runs beside it, and `strumio fetch` gets
# the video through the library. Prints what happened and leaves nothing running.
# Usage: tools/demo.sh [BUILD_DIR]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
tool="$build/tools/strumio"
tracker="$build/tracker/strumio-tracker"
nginx=/usr/sbin/nginx
size_mib=40

work=$(mktemp -d "${TMPDIR:-/tmp}/strumio-demo-XXXXXX")
nginx_pid=""
tracker_pid=""
cleanup() {
  # Only the two servers started here, by their PIDs.
  for pid in $nginx_pid $tracker_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $nginx_pid $tracker_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port nothing listens on; nginx itself tells whether it could bind it.
start_nginx() {
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    accepts "$port" && continue
    cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 64; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  types { video/x-flv flv; }
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
    "$nginx" -p "$work" -c "$work/nginx.conf" >"$work/nginx-output.log" 2>&1 &
    nginx_pid=$!
    for _ in $(seq 100); do
      accepts "$port" && return 0
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  echo "demo: nginx did not start" >&2
  cat "$work/nginx-error.log" >&2 2>/dev/null || true
  return 1
}

start_tracker() {
  "$tracker" --http 127.0.0.1:0 --probe-port 0 --announce-port 0 --db "$work/tracker.db" \
    >"$work/tracker-output.log" 2>&1 &
  tracker_pid=$!
  for _ in $(seq 100); do
    line=$(head -n 1 "$work/tracker-output.log")
    if [[ $line =~ http=127\.0\.0\.1:([0-9]+)\ probe=([0-9]+)\ announce=([0-9]+) ]]; then
      tracker_http=${BASH_REMATCH[1]}
      tracker_probe=${BASH_REMATCH[2]}
      tracker_announce=${BASH_REMATCH[3]}
      return 0
    fi
    kill -0 "$tracker_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "demo: the tracker did not start" >&2
  cat "$work/tracker-output.log" >&2
  return 1
}

mkdir -p "$work/www"
head -c $((size_mib << 20)) /dev/urandom >"$work/www/demo.flv"
start_nginx
start_tracker
cat >"$work/strumio.conf" <<CONF
trackerHost = 127.0.0.1:$tracker_http
trackerProbePort = $tracker_probe
trackerAnnouncePort = $tracker_announce
reportHost = 127.0.0.1:$tracker_http
CONF
export STRUMIO_CONFIG="$work/strumio.conf"

url="http://127.0.0.1:$port/demo.flv"
echo "nginx on port $port serves a $size_mib MiB video; tracker on port $tracker_http"
echo "fetching $url"
start=$(date +%s.%N)
status=0
"$tool" fetch "$url" -o "$work/demo.flv" --cache "$work/cache" --uid demo-user || status=$?
end=$(date +%s.%N)

bytes=$(stat -c %s "$work/demo.flv" 2>/dev/null || echo 0)
fragments=$(find "$work/cache" -maxdepth 1 -type f ! -name '*.FRG' 2>/dev/null | wc -l)
same="differs from"
cmp -s "$work/demo.flv" "$work/www/demo.flv" && same="matches"
answer=$(curl -s --get --data-urlencode "list=$url"$'\r\n' --data-urlencode "version=demo" \
  "http://127.0.0.1:$tracker_http/getmetabyurl.php" | head -n 1 | tr -d '\r')
published="no"
[ "$answer" = "OK" ] && published="yes"
reports=$(curl -s "http://127.0.0.1:$tracker_http/stats" | grep -o '"/video_download.gif":[0-9]*' |
  cut -d: -f2 || true)

echo
echo "bytes:              $bytes (the file $same the origin's)"
awk -v s="$start" -v e="$end" 'BEGIN { printf "time:               %.3f s\n", e - s }'
echo "fragments cached:   $fragments"
echo "metafile published: $published"
echo "download reports:   ${reports:-0}"
echo "strumio fetch exit: $status"
[ "$status" -eq 0 ] && [ "$same" = "matches" ] && [ "$published" = "yes" ]
