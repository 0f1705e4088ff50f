#!/bin/sh
# The shared engine library carries the SONAME libhotword_engine.so.0 and exports exactly the
# calls declared in engine/engine.h: none missing, nothing else (no internal function, no C++
# symbol, nothing of KISS FFT).
#   exports.sh <libhotword_engine.so> <engine.h> <nm> <objdump>
set -eu
LIB="$1"
HEADER="$2"
NM="${3:-nm}"
OBJDUMP="${4:-objdump}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/hotword-exports.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

soname=$("$OBJDUMP" -p "$LIB" | awk '$1 == "SONAME" { print $2 }')
if [ "$soname" != "libhotword_engine.so.0" ]; then
  echo "exports: SONAME is '$soname', expected libhotword_engine.so.0" >&2
  exit 1
fi

# A declaration of a call starts a line: its return type, then its name and "(".
sed -nE 's/^[A-Za-z_][A-Za-z0-9_]*[ *]+([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p' "$HEADER" |
  sort -u > "$WORK/declared"
if [ "$(wc -l < "$WORK/declared")" -lt 10 ]; then
  echo "exports: found only these calls in $HEADER:" >&2
  cat "$WORK/declared" >&2
  exit 1
fi
"$NM" -D --defined-only "$LIB" | awk '{ print $NF }' | sed 's/@.*//' | sort -u > "$WORK/exported"
if ! cmp -s "$WORK/declared" "$WORK/exported"; then
  echo "exports: the exported symbols differ from the calls of $HEADER" >&2
  echo "(< declared only, > exported only)" >&2
  diff "$WORK/declared" "$WORK/exported" >&2 || true
  exit 1
fi
echo "exports: $(wc -l < "$WORK/exported") public calls, nothing else"
