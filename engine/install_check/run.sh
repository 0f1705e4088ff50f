#!/bin/sh
# Installs the engine into a scratch prefix, then builds and runs a small C program against it,
# once through the CMake package and once through pkg-config.
set -eu
BUILD="$1"
SRC="$2"
WORK="$BUILD/install_check"
rm -rf "$WORK"
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
cmake -S "$SRC" -B "$WORK/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/consumer" >/dev/null
"$WORK/consumer/engine_c_check"
sed -i "s|^prefix=.*|prefix=$WORK/prefix|" "$WORK/prefix/lib/pkgconfig/hotword.pc"
PKG_CONFIG_PATH="$WORK/prefix/lib/pkgconfig" 
export PKG_CONFIG_PATH
cc -std=c99 -Wall -Wextra -Werror -o "$WORK/engine_c_check_pc" "$SRC/main.c" $(pkg-config --cflags --libs hotword)
"$WORK/engine_c_check_pc"
