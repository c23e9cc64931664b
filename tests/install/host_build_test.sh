#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a C host against it twice, through
# pkg-config and through CMake's find_package, then runs both hosts and the installed tool.
set -euo pipefail
build=$1
host_flags=${2:-}  # extra compiler flags for the hosts (a sanitizer build's)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > /dev/null
pc=$(find "$work/prefix" -name cfbdm.pc)
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir cfbdm)

cc -std=c11 -Wall -Werror $host_flags "$here/host.c" $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs cfbdm) \
  -Wl,-rpath,"$libdir" -o "$work/host-pc"
"$work/host-pc" | grep -q '^573 ColdFire Interface Libraries Version 5.73.00.00'

cmake -S "$here/cmake_host" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_RPATH="$libdir" -DCMAKE_C_FLAGS="$host_flags" > /dev/null
cmake --build "$work/cmake-host" > /dev/null
"$work/cmake-host/host" | grep -q '^573 '

# The installed tool finds its library and the simulator from wherever the prefix lies: USB1, the
# FTDI pod's MCF54455.
"$work/prefix/bin/cfbdm" --sim --port USB1 connect | grep -q 'Device: 5445x'
echo "installed host builds and tools work"
