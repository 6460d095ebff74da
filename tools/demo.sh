#!/bin/bash
# The end-to-end scenario: nginx serves a generated video from a configuration of our own
# on a free loopback port, the reference tracker runs beside it, and `strumio fetch` gets
# the video through the library. Tells what it started and what happened, stops what it
# started by PID, and keeps its folder (BUILD_DIR/demo, cleared at the next run).
# Usage: tools/demo.sh [BUILD_DIR]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
tool="$build/tools/strumio"
tracker="$build/tracker/strumio-tracker"
nginx=/usr/sbin/nginx
size_mib=40
work="$build/demo"

# Paths as the user typed them when they lie below the current folder.
show() { printf '%s' "${1#"$PWD"/}"; }

rm -rf "$work"
mkdir -p "$work/www" "$work/data"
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
  client_body_temp_path $work/nginx-temp/client_body;
  proxy_temp_path $work/nginx-temp/proxy;
  fastcgi_temp_path $work/nginx-temp/fastcgi;
  uwsgi_temp_path $work/nginx-temp/uwsgi;
  scgi_temp_path $work/nginx-temp/scgi;
  types { video/x-flv flv; }
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
    mkdir -p "$work/nginx-temp"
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

# One number of the tracker's /stats JSON, by its name.
stat_of() {
  grep -o "\"$1\":[0-9.]*" <<<"$stats" | head -n 1 | cut -d: -f2
}

head -c $((size_mib << 20)) /dev/urandom >"$work/www/demo.flv"
start_nginx
start_tracker
cat >"$work/strumio.conf" <<CONF
# Written by the demo: the library talks to the tracker started beside it.
trackerHost = 127.0.0.1:$tracker_http
trackerProbePort = $tracker_probe
trackerAnnouncePort = $tracker_announce
reportHost = 127.0.0.1:$tracker_http
enableLog = 1
CONF
export STRUMIO_CONFIG="$work/strumio.conf"
# The library's log files go to $XDG_DATA_HOME/Tarnwick/.
export XDG_DATA_HOME="$work/data"

url="http://127.0.0.1:$port/demo.flv"
echo "strumio demo: one video fetched through the library from a real web server, with the"
echo "tracker beside it. Started, each stopped again by its PID at the end:"
echo "  nginx            pid $nginx_pid, the origin: http://127.0.0.1:$port/ serves $(show "$work/www")/"
echo "  strumio-tracker  pid $tracker_pid, HTTP API and report collector on 127.0.0.1:$tracker_http,"
echo "                   UDP address probe on port $tracker_probe, UDP announcements on port $tracker_announce"
echo "  settings         $(show "$work/strumio.conf") points the library at this tracker"
echo
echo "The video: demo.flv, $size_mib MiB of random bytes ($(stat -c %s "$work/www/demo.flv") bytes)."
echo "Running: strumio fetch $url -o $(show "$work/demo.flv") --cache $(show "$work/cache")"
start=$(date +%s%N)
status=0
"$tool" fetch "$url" -o "$work/demo.flv" --cache "$work/cache" --uid demo-user \
  >"$work/fetch-output.log" 2>&1 || status=$?
end=$(date +%s%N)

bytes=$(stat -c %s "$work/demo.flv" 2>/dev/null || echo 0)
fragments=$(find "$work/cache" -maxdepth 1 -type f ! -name '*.FRG' 2>/dev/null | wc -l)
same="differs from"
cmp -s "$work/demo.flv" "$work/www/demo.flv" && same="identical to"
answer=$(curl -s --get --data-urlencode "list=$url"$'\r\n' --data-urlencode "version=demo" \
  "http://127.0.0.1:$tracker_http/getmetabyurl.php" | tr -d '\r')
published="no"
metafile_fragments=0
if [ "$(head -n 1 <<<"$answer")" = "OK" ]; then
  published="yes"
  metafile_fragments=$(grep -cE '^[0-9A-F]{32}$' <<<"$answer" || true)
fi
stats=$(curl -s "http://127.0.0.1:$tracker_http/stats")
reports=$(grep -o '"/video_download.gif":[0-9]*' <<<"$stats" | cut -d: -f2 || true)
summary=$(grep '^saved ' "$work/fetch-output.log" || true)

echo
echo "What happened:"
if [[ $summary =~ end\ of\ body\ after\ ([0-9.]+\ s),\ first\ body\ byte\ after\ ([0-9.]+\ s),\ ([0-9.]+\ MiB/s) ]]; then
  echo "  first body byte     ${BASH_REMATCH[2]} after the request was handed to the library"
  echo "  whole body          ${BASH_REMATCH[1]} after the request, ${BASH_REMATCH[3]} on average"
else
  sed 's/^/  strumio fetch said: /' "$work/fetch-output.log"
fi
awk -v s="$start" -v e="$end" \
  'BEGIN { printf "  whole command       %.3f s from start to exit, with loading the library and delivering the report\n", (e - s) / 1e9 }'
echo "  saved file          $(show "$work/demo.flv"): $bytes bytes, $same the origin's file"
echo "  fragment cache      $(show "$work/cache")/: $fragments files of up to 2 MiB, each named by the MD5 of its bytes"
echo "  metafile published  $published: the tracker now lists the video's $metafile_fragments fragments for other users"
echo "  tracker queries     $(stat_of metafileQueries) for the metafile (the video was new to it), $(stat_of peerListQueries) for peer lists"
echo "  download reports    ${reports:-0} received: $(stat_of originBytes) bytes from the origin, $(stat_of peerBytes) from peers"
echo "  strumio fetch exit  $status"
echo
echo "Kept until the next demo, in $(show "$work")/: the video (www/, demo.flv), the cache, the"
echo "tracker's database (tracker.db) and the logs: fetch-output.log, tracker-output.log,"
echo "nginx-access.log, nginx-error.log, and the library's data/Tarnwick/strumio.log."
echo "Not in this demo yet: downloads from other users' machines and the tree overlay are"
echo "still being built; here every byte comes from the origin."
[ "$status" -eq 0 ] && [ "$same" = "identical to" ] && [ "$published" = "yes" ]
