#!/bin/sh
# Fails unless strumio.dll exports exactly the four entry points by their plain names (no
# ordinal-only or decorated extras), carries the project's version in its version
# resource, needs no toolchain runtime DLL beside it, and declares the Windows version it
# was built for (MAJOR.MINOR) as the system and subsystem minimum of its PE header.
# usage: check_dll.sh OBJDUMP WINDRES DLL VERSION WINDOWS_VERSION
set -eu
objdump=$1
windres=$2
dll=$3
version=$4
windows=$5

headers=$("$objdump" -p "$dll")
names=$(printf '%s\n' "$headers" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\][[:space:]]*//p' | awk '{print $NF}' | sort)
addresses=$(printf '%s\n' "$headers" | sed -n '/^Export Address Table -- /,/^$/p' |
  grep -c '^[[:space:]]*\[' || true)
expected=$(printf '%s\n' FetchData Init StartShareClient StopShareClient | sort)
status=0
if [ "$names" != "$expected" ]; then
  echo "named exports of $dll:"
  echo "$names"
  echo "expected:"
  echo "$expected"
  status=1
fi
if [ "$addresses" != 4 ]; then
  echo "$dll has $addresses exported addresses, four names"
  status=1
fi

# libgcc, libstdc++ and winpthread are linked in: a lib*.dll import would have to ship.
runtime=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | grep -i '^lib' || true)
if [ -n "$runtime" ]; then
  echo "$dll imports toolchain DLLs:" $runtime
  status=1
fi

# The loader checks these before it resolves a single import.
for field in OSystem Subsystem; do
  declared=$(printf '%s\n' "$headers" | awk -v major="Major${field}Version" \
    -v minor="Minor${field}Version" '$1 == major { a = $2 } $1 == minor { b = $2 }
    END { print a "." b }')
  if [ "$declared" != "$windows" ]; then
    echo "$dll declares ${field} version $declared, built for Windows $windows"
    status=1
  fi
done

resources=$("$windres" -i "$dll" -O rc)
numbers=$(echo "$version" | sed 's/\./, /g')
for line in "FILEVERSION $numbers" "VALUE \"FileVersion\", \"$version\"" \
  "VALUE \"OriginalFilename\", \"strumio.dll\""; do
  if ! printf '%s\n' "$resources" | grep -qF "$line"; then
    echo "the version resource of $dll lacks: $line"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "exports: $(echo $names); version $version; for Windows $windows"
exit "$status"
