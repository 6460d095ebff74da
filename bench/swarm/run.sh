#!/bin/bash
# The swarm benchmark: builds swarm_bench into build/, installs the packages only it needs
# (aria2 for the aria2c baseline, gnuplot-nox for the plots; vde2 comes with ./run), and
# runs the scenarios given (all by default), each bounded in time. Tables go to stdout and,
# with the plots, to build/swarm-results/.
# Usage: bench/swarm/run.sh [seeded|arrivals|faults|scale]... [-- swarm_bench options]
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/swarm/run.sh: needs root: every host of the swarm is a network namespace" \
    "(run it as root, for example with sudo)" >&2
  exit 1
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

missing=""
for p in vde2 aria2 gnuplot-nox nginx-light curl nftables iproute2; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${STRUMIO_JOBS:-4}" --target swarm_bench >/dev/null

scenarios=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  scenarios="$scenarios $1"
  shift
done
[ "${1:-}" = "--" ] && shift
[ -n "$scenarios" ] || scenarios="seeded arrivals faults scale"

out=build/swarm-results
mkdir -p "$out"
status=0
for scenario in $scenarios; do
  # swarm_bench ends its own runs in time; this bound is for a run that hangs all the same
  # (SIGTERM lets it clean its namespaces up).
  timeout -k 30 1500 build/bench/swarm/swarm_bench "$scenario" --out "$out" "$@" |
    tee "$out/$scenario.txt" || status=1
done
exit "$status"
