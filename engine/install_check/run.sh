#!/bin/sh
# Installs the engine into a scratch prefix, copies the prefix elsewhere and removes the first, so
# that only a relocatable install works; checks that no installed text file names the source tree,
# the build tree or the first prefix; then builds and runs a small C program against the copy,
# through the CMake package and through pkg-config, each with the static and the shared library,
# the pkg-config links with the README's commands. The static builds run with no library path
# set, the shared builds with nothing but the copy's lib/ on it.
#   run.sh <build dir> <source dir> [objdump]
set -eu
BUILD=$(cd "$1" && pwd -P)
ROOT=$(cd "$2" && pwd -P)
OBJDUMP="${3:-objdump}"
SRC="$ROOT/engine/install_check"
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/hotword-install-check.XXXXXX")
SCRATCH=$(cd "$SCRATCH" && pwd -P)
trap 'rm -rf "$SCRATCH"' EXIT
FIRST="$SCRATCH/first"
COPY="$SCRATCH/copy"

fail() {
  echo "install check: $*" >&2
  exit 1
}

cmake --install "$BUILD" --prefix "$FIRST" >/dev/null
cp -a "$FIRST" "$COPY"
rm -rf "$FIRST"

for path in "$ROOT" "$BUILD" "$FIRST"; do
  if named=$(grep -rIlF -- "$path" "$COPY"); then
    fail "installed files name $path: $named"
  fi
done

needs_engine() {  # 0 when the program loads libhotword_engine.so.0
  "$OBJDUMP" -p "$1" | awk '$1 == "NEEDED" { print $2 }' | grep -qx 'libhotword_engine.so.0'
}
run_static() {
  if needs_engine "$1"; then fail "$1 should not load the shared engine"; fi
  env -u LD_LIBRARY_PATH "$1" || fail "$1 failed"
}
run_shared() {
  needs_engine "$1" || fail "$1 does not load libhotword_engine.so.0"
  loaded=$(LD_LIBRARY_PATH="$COPY/lib" ldd "$1" | awk '$1 == "libhotword_engine.so.0" { print $3 }')
  [ "$loaded" = "$COPY/lib/libhotword_engine.so.0" ] || fail "$1 loads the engine from '$loaded'"
  LD_LIBRARY_PATH="$COPY/lib" "$1" || fail "$1 failed"
}

# Through the CMake package.
cmake -S "$SRC" -B "$SCRATCH/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$COPY" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$SCRATCH/consumer" >/dev/null
run_static "$SCRATCH/consumer/engine_c_check_static"
run_shared "$SCRATCH/consumer/engine_c_check_shared"

# Through pkg-config, as the README links: hotword-static names the static library by its path
# (also for a program with no shared library at all, with -static), hotword the shared one.
PKG_CONFIG_PATH="$COPY/lib/pkgconfig"
export PKG_CONFIG_PATH
CFLAGS="-std=c99 -Wall -Wextra -Werror"
# shellcheck disable=SC2046,SC2086
cc $CFLAGS -o "$SCRATCH/pc_static" "$SRC/main.c" $(pkg-config --cflags --libs hotword-static)
# shellcheck disable=SC2046,SC2086
cc $CFLAGS -static -o "$SCRATCH/pc_all_static" "$SRC/main.c" \
   $(pkg-config --cflags --libs hotword-static)
# shellcheck disable=SC2046,SC2086
cc $CFLAGS -o "$SCRATCH/pc_shared" "$SRC/main.c" $(pkg-config --cflags --libs hotword)
run_static "$SCRATCH/pc_static"
run_static "$SCRATCH/pc_all_static"
run_shared "$SCRATCH/pc_shared"
