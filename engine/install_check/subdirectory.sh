#!/bin/sh
# Configures, builds and runs engine/install_check/subdirectory, a project that adds this tree
# with add_subdirectory and then through FetchContent, in a scratch directory, with the compilers
# of the build that runs it and KISS FFT found through CMAKE_PREFIX_PATH.
#   subdirectory.sh <source dir> <C compiler> <C++ compiler> <KISS FFT prefix>
set -eu
ROOT=$(cd "$1" && pwd -P)
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/hotword-subdirectory-check.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

fail() {
  echo "subdirectory check: $*" >&2
  exit 1
}

for fetch in OFF ON; do
  dir="$SCRATCH/fetchcontent-$fetch"
  cmake -S "$ROOT/engine/install_check/subdirectory" -B "$dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3" \
        -DCMAKE_PREFIX_PATH="$4" -DHOTWORD_SOURCE_DIR="$ROOT" \
        -DHOTWORD_CHECK_FETCHCONTENT="$fetch" >"$SCRATCH/configure.log" 2>&1 ||
    { cat "$SCRATCH/configure.log" >&2; fail "configuring failed (FetchContent $fetch)"; }
  cmake --build "$dir" >"$SCRATCH/build.log" 2>&1 ||
    { cat "$SCRATCH/build.log" >&2; fail "building failed (FetchContent $fetch)"; }
  for kind in static shared; do
    "$dir/engine_c_check_$kind" || fail "engine_c_check_$kind failed (FetchContent $fetch)"
  done
done
