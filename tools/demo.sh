#!/bin/bash
# The end-to-end scenario: nginx serves a video (an MP4 made with ffmpeg, else random
# bytes) at a limited rate, the reference tracker runs beside it, and two users each run
# `strumio proxy` with its own cache, share client and folders. User A's download comes
# from the origin; user B's then comes mostly from A's share client. Tells what it started
# and what happened, stops what it started by PID, and keeps its folder (BUILD_DIR/demo,
# cleared at the next run).
# Usage: tools/demo.sh [BUILD_DIR]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
tool="$build/tools/strumio"
tracker="$build/tracker/strumio-tracker"
nginx=/usr/sbin/nginx
rate=4m  # nginx's limit_rate per connection: loopback would outrun any peer
work="$build/demo"

# Paths as the user typed them when they lie below the current folder.
show() { printf '%s' "${1#"$PWD"/}"; }

rm -rf "$work"
mkdir -p "$work/www" "$work/data"
nginx_pid=""
tracker_pid=""
proxy_pids=""
cleanup() {
  # Only what was started here, by PID: the proxies first, they talk to the tracker.
  for pid in $proxy_pids $nginx_pid $tracker_pid; do
    kill "$pid" 2>/dev/null || true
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
  types { video/x-flv flv; video/mp4 mp4; }
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    limit_rate $rate;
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

# One counter of a proxy's /strumio-status answer, by its name.
counter_of() {
  curl -s --max-time 5 "http://127.0.0.1:$1/strumio-status" | awk -v n="$2" '$1 == n { print $2 }'
}

# A user's proxy: its own settings file, cache and XDG folders under $work/$1.
start_proxy() {
  local user=$1 dir="$work/$1"
  mkdir -p "$dir/config" "$dir/data" "$dir/cache-home"
  cp "$work/strumio.conf" "$dir/strumio.conf"
  STRUMIO_CONFIG="$dir/strumio.conf" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
    XDG_CACHE_HOME="$dir/cache-home" \
    "$tool" proxy --listen 127.0.0.1:0 --cache "$dir/cache" --uid "demo-user-$user" -v \
    >"$dir/proxy-output.log" 2>&1 &
  local pid=$!
  proxy_pids="$proxy_pids $pid"
  for _ in $(seq 200); do
    line=$(head -n 1 "$dir/proxy-output.log")
    if [[ $line =~ listening\ on\ 127\.0\.0\.1:([0-9]+) ]]; then
      eval "proxy_${user}_port=${BASH_REMATCH[1]} proxy_${user}_pid=$pid"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "demo: proxy $user did not start" >&2
  cat "$dir/proxy-output.log" >&2
  return 1
}

# curl through a user's proxy, as that user's browser would fetch the video.
fetch_through() {
  local user=$1 port=$2
  local start end
  start=$(date +%s%N)
  curl -s --max-time 300 -x "http://127.0.0.1:$port" -o "$work/$user/demo.mp4" "$url" || true
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", (e - s) / 1e9 }'
}

mib() { awk -v b="${1:-0}" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
percent() { awk -v p="${1:-0}" -v w="${2:-0}" 'BEGIN { printf "%.0f %%", (w > 0 ? 100 * p / w : 0) }'; }

video_kind="random bytes (ffmpeg is not installed)"
if [ -x /usr/bin/ffmpeg ] &&
  /usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=44100 -t 24 -c:v libx264 -preset ultrafast \
    -b:v 14M -maxrate 14M -bufsize 4M -c:a aac -b:a 128k -pix_fmt yuv420p -movflags +faststart \
    "$work/www/demo.mp4" >"$work/ffmpeg-output.log" 2>&1; then
  video_kind="a 24 s H.264/AAC MP4 made with ffmpeg (a test pattern and a tone)"
else
  head -c $((32 << 20)) /dev/urandom >"$work/www/demo.mp4"
fi
size=$(stat -c %s "$work/www/demo.mp4")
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
start_proxy a
start_proxy b
url="http://127.0.0.1:$port/demo.mp4"

echo "strumio demo: two users watch the same video, each through their own strumio proxy."
echo "Started, each stopped again by its PID at the end:"
echo "  nginx            pid $nginx_pid, the origin: http://127.0.0.1:$port/ serves $(show "$work/www")/,"
echo "                   limited to ${rate%m} MB/s per connection (limit_rate): on loopback an"
echo "                   unlimited origin would finish before any peer had a say"
echo "  strumio-tracker  pid $tracker_pid, HTTP API and dashboard on http://127.0.0.1:$tracker_http/,"
echo "                   UDP address probe on port $tracker_probe, UDP announcements on port $tracker_announce"
echo "  proxy A          pid $proxy_a_pid on 127.0.0.1:$proxy_a_port, user demo-user-a, cache and settings in $(show "$work/a")/"
echo "  proxy B          pid $proxy_b_pid on 127.0.0.1:$proxy_b_port, user demo-user-b, cache and settings in $(show "$work/b")/"
echo "                   each proxy runs its own share client on its cache"
echo
echo "The video: demo.mp4, $video_kind, $size bytes ($(mib "$size"))."
echo
echo "1. User A: curl -x http://127.0.0.1:$proxy_a_port $url"
time_a=$(fetch_through a "$proxy_a_port")
origin_a=$(counter_of "$proxy_a_port" origin_bytes)
peers_a=$(( $(counter_of "$proxy_a_port" peer_direct_bytes) + $(counter_of "$proxy_a_port" peer_relayed_bytes) ))
same_a="differs from"
cmp -s "$work/a/demo.mp4" "$work/www/demo.mp4" && same_a="identical to"
echo "   $time_a s; from the origin $(mib "$origin_a") ($origin_a bytes), from peers $(mib "$peers_a") ($peers_a bytes)"
echo "   the file is $same_a the origin's; nobody had the video before, so the origin sent it all"

# B's library takes the peers' side only once the tracker lists A's share client for the
# video's fragments.
fragments=()
listed="no"
for _ in $(seq 100); do
  answer=$(curl -s --get --data-urlencode "list=$url"$'\r\n' --data-urlencode "version=demo" \
    "http://127.0.0.1:$tracker_http/getmetabyurl.php" | tr -d '\r')
  if [ "$(head -n 1 <<<"$answer")" = "OK" ]; then
    mapfile -t fragments < <(grep -E '^[0-9A-F]{32}$' <<<"$answer")
    last=${fragments[${#fragments[@]}-1]:-}
    if [ -n "$last" ] && curl -s "http://127.0.0.1:$tracker_http/getudppl0.php?fragmentmd5=$last" |
      tr -d '\r' | grep -q '[0-9]\+\.[0-9]\+\.[0-9]\+\.[0-9]\+'; then
      listed="yes"
      break
    fi
  fi
  sleep 0.2
done
echo "   the tracker holds the video's metafile (${#fragments[@]} fragments of 2 MiB) and lists"
echo "   A's share client for them: $listed"
echo
echo "2. User B: curl -x http://127.0.0.1:$proxy_b_port $url"
time_b=$(fetch_through b "$proxy_b_port")
origin_b=$(counter_of "$proxy_b_port" origin_bytes)
direct_b=$(counter_of "$proxy_b_port" peer_direct_bytes)
relayed_b=$(counter_of "$proxy_b_port" peer_relayed_bytes)
peers_b=$(( direct_b + relayed_b ))
same_b="differs from"
cmp -s "$work/b/demo.mp4" "$work/www/demo.mp4" && same_b="identical to"
echo "   $time_b s; from the origin $(mib "$origin_b") ($origin_b bytes), from peers $(mib "$peers_b") ($peers_b bytes,"
echo "   $direct_b reached directly, $relayed_b relayed): A's share client carried $(percent "$peers_b" "$size") of"
echo "   the video. B's library took each fragment a peer holds from the peers, in the order the"
echo "   proxy needs them, and only what they lacked from the origin (origin bytes that were not"
echo "   used are counted too); the file is $same_b the origin's. A took $time_a s, B $time_b s."
echo
# The tracker stops with the demo: what its dashboard showed is kept and told here.
curl -s --max-time 5 -o "$work/dashboard.html" "http://127.0.0.1:$tracker_http/" || true
stats=$(curl -s --max-time 5 "http://127.0.0.1:$tracker_http/stats" | tee "$work/dashboard.json")
field() { printf '%s' "$stats" | sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }
echo "3. The tracker's dashboard at the end: $(field videos) video(s), $(field fragments) fragments,"
echo "   $(field peersOnline) share client(s) online; the users' reports count $(mib "$(field originBytes)")"
echo "   from the origin and $(mib "$(field peerBytes)") from peers (peer share $(field peerShare))."
echo "   A copy of the page: $(show "$work")/dashboard.html, its figures: $(show "$work")/dashboard.json"
echo
echo "Where to look:"
echo "  each proxy's counters     curl http://127.0.0.1:PORT/strumio-status, and one line per request"
echo "                            in $(show "$work")/a/proxy-output.log and b/proxy-output.log"
echo "Kept until the next demo, in $(show "$work")/: the video (www/), each user's folder (a/, b/: cache,"
echo "settings, the fetched demo.mp4, the library's data/Tarnwick/strumio.log), the tracker's"
echo "database (tracker.db) and the logs of nginx and the tracker."
[ "$same_a" = "identical to" ] && [ "$same_b" = "identical to" ] && [ "$peers_b" -gt 0 ]
