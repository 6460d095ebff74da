#!/bin/sh
# Fails unless the library's dynamic symbol table defines exactly the four entry points.
set -eu
library=$1
defined=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort)
expected=$(printf '%s\n' FetchData Init StartShareClient StopShareClient | sort)
if [ "$defined" != "$expected" ]; then
  echo "defined symbols of $library:"
  echo "$defined"
  echo "expected:"
  echo "$expected"
  exit 1
fi
echo "exports: $(echo $defined)"
