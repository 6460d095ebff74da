#!/bin/sh
# strumio.exe under Wine: help, version and the refusals of bad command lines, each with its
# exit status and the text that says why.
# usage: check_tool.sh WINE STRUMIO_EXE VERSION
set -u
wine=$1
tool=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS STREAM TEXT [ENV=VALUE] -- ARGUMENTS...
expect() {
  status=$1 stream=$2 text=$3
  shift 3
  environment=""
  while [ "$1" != "--" ]; do
    environment="$environment $1"
    shift
  done
  shift
  # shellcheck disable=SC2086
  env $environment "$wine" "$tool" "$@" >"$work/out" 2>"$work/err" </dev/null
  got=$?
  if [ "$got" -ne "$status" ]; then
    echo "strumio $*: exit status $got, expected $status"
    sed 's/^/  /' "$work/err"
    failures=$((failures + 1))
  elif ! tr -d '\r' <"$work/$stream" | grep -qF -- "$text"; then
    echo "strumio $*: $stream lacks \"$text\":"
    sed 's/^/  /' "$work/$stream"
    failures=$((failures + 1))
  fi
}

expect 0 out "usage: strumio COMMAND [ARGUMENTS]" -- --help
expect 0 out "The host program of strumio.dll" -- help
expect 0 out "usage: strumio fetch URL" -- fetch --help
expect 0 out "usage: strumio share DIR" -- help share
expect 0 out "strumio $version" -- --version
expect 2 err "no command given" --
expect 2 err "unknown command 'fetsh'" -- fetsh
expect 2 err "unknown option --frobnicate" -- --frobnicate
expect 2 err "no URL given" -- fetch
expect 2 err "bad URL 'ftp://127.0.0.1/v.flv': it must start with http://" -- fetch ftp://127.0.0.1/v.flv
expect 2 err "bad port '99999'" -- fetch http://127.0.0.1:99999/v.flv
# An https:// origin is spoken to (the TLS cases themselves are the loopback test's).
expect 1 err "cannot connect to 127.0.0.1:1: connection refused" -- \
  fetch https://127.0.0.1:1/v.mp4 -o "$work/never" --cache "$work"
expect 2 err "no folder given" -- share
expect 2 err "bad value for --keepalive: '0'" -- share 'C:\cache' --keepalive 0
expect 0 out "usage: strumio proxy" -- proxy --help
expect 2 err "--listen takes ADDR:PORT" -- proxy --listen 127.0.0.1
# An origin to end TLS for is HOST:PORT, refused before the CA is made or anything listens.
expect 2 err "--tls-intercept takes HOST:PORT" -- \
  proxy --tls-intercept 127.0.0.1 --cache "$work" --uid 5E1F0000-0000-0000-0000-00000000000E
# The library is loaded only once the command line is good, and a missing one is named.
expect 1 err "cannot load C:\\missing\\strumio.dll" 'STRUMIO_LIBRARY=C:\missing\strumio.dll' -- \
  fetch http://127.0.0.1:9/v.flv -o "$work/never"

[ "$failures" -eq 0 ] && echo "strumio.exe: every case passed"
[ "$failures" -eq 0 ]
