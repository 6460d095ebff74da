#!/bin/sh
# The release form: strumio.dll and strumio.exe without debug sections, the import
# library beside them, and both binaries working as shipped: strumio.exe tells its version
# and a host linked against the import library calls the stripped DLL.
# usage: check_release.sh WINE OBJDUMP RELEASE_DIR IMPORT_HOST_EXE VERSION
set -u
wine=$1
objdump=$2
release=$3
host=$4
version=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

for file in strumio.dll strumio.exe strumio.lib; do
  if [ ! -s "$release/$file" ]; then
    echo "$release lacks $file"
    status=1
  fi
done
for file in strumio.dll strumio.exe; do
  debug=$("$objdump" -h "$release/$file" 2>&1 | awk '$2 ~ /^\.debug/ { print $2 }')
  if [ -n "$debug" ]; then
    echo "$file keeps its debug sections:" $debug
    status=1
  fi
done

# The import library names the DLL and its four entry points, and nothing else.
names=$("$objdump" -t "$release/strumio.lib" 2>/dev/null |
  sed -n 's/.*[[:space:]]__imp__\([A-Za-z]*\)$/\1/p' | sort -u)
expected=$(printf '%s\n' FetchData Init StartShareClient StopShareClient)
if [ "$names" != "$expected" ]; then
  echo "strumio.lib imports:" $names
  status=1
fi

# As shipped: the programs in a folder of their own with the stripped DLL.
cp "$release/strumio.dll" "$release/strumio.exe" "$host" "$work/"
out=$("$wine" "$work/strumio.exe" --version </dev/null 2>&1 | tr -d '\r')
if ! printf '%s\n' "$out" | grep -qF "$version"; then
  echo "release strumio.exe --version: $out"
  status=1
fi
"$wine" "$work/$(basename "$host")" </dev/null >"$work/host.txt" 2>&1
code=$?
out=$(tr -d '\r' <"$work/host.txt")
if [ "$code" -ne 0 ] || ! printf '%s\n' "$out" | grep -qF "four entry points"; then
  echo "the import-linked host (status $code): $out"
  status=1
fi
[ "$status" -eq 0 ] && echo "release: $(cd "$release" && ls -s strumio.dll strumio.exe strumio.lib | tr '\n' ' ')"
exit "$status"
