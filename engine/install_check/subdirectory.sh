#!/bin/sh
# Configures, builds and runs engine/install_check/subdirectory, a project that adds this tree
# with add_subdirectory, in a scratch directory, with the compilers of the build that runs it and
# KISS FFT found through CMAKE_PREFIX_PATH.
#   subdirectory.sh <source dir> <C compiler> <C++ compiler> <KISS FFT prefix>
set -eu
ROOT=$(cd "$1" && pwd -P)
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/hotword-subdirectory-check.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

fail() {
  echo "subdirectory check: $*" >&2
  exit 1
}

cmake -S "$ROOT/engine/install_check/subdirectory" -B "$SCRATCH" -G Ninja \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3" \
      -DCMAKE_PREFIX_PATH="$4" -DHOTWORD_SOURCE_DIR="$ROOT" >"$SCRATCH/configure.log" 2>&1 ||
  { cat "$SCRATCH/configure.log" >&2; fail "configuring failed"; }
cmake --build "$SCRATCH" >"$SCRATCH/build.log" 2>&1 ||
  { cat "$SCRATCH/build.log" >&2; fail "building failed"; }
for kind in static shared; do
  "$SCRATCH/engine_c_check_$kind" || fail "engine_c_check_$kind failed"
done
