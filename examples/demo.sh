#!/bin/sh
# A short demonstration of `mervane` on a throwaway store, without root.
#
# Builds the project with its fixed paths compiled below BUILD/root (the
# "demo" preset's layout), creates the directories there, points the
# location at a new store and works with it, printing each command before
# its output.
#
#   sh examples/demo.sh [BUILD]        (default: build-demo in the source tree)
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-demo}
mkdir -p "$build"
build=$(cd "$build" && pwd)
root=$build/root

echo "Building mervane with its fixed paths below $root ..."
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMERVANE_PATH_ROOT="$root" -DMERVANE_BUILD_TESTS=OFF -DMERVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target mervane_cmd >/dev/null

mkdir -p "$root/etc/opt/Pandrel" "$root/var/tmp"
rm -f "$root/store"

mervane=$build/src/cmd/mervane/mervane
run() {
  printf '\n$ mervane %s\n' "$*"
  "$mervane" "$@"
}

run location "$root/store"
run schema add C dev.path.mode.cnode
run schema
run add dev /dev/sda rw
run add dev /dev/sdb ro
run --node node1 add dev /dev/sdc rw
run list
run set dev.set2.mode rw
run get dev.set2.mode
run --node node1 list
run delete dev.set1
run list
run info
run check
run dump
