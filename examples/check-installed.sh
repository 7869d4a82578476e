#!/bin/sh
# Checks the installed package: builds the project with its fixed paths below
# WORK/root (so that nothing touches the host's real paths), installs it into
# WORK/prefix, checks the installed files, builds examples/store_example.c
# against the installed package twice, through pkg-config and through
# find_package(mervane), and runs both builds and the installed command on a
# throwaway store.
#
#   sh examples/check-installed.sh [WORK]     (default: a new temporary directory)
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/mervane-install-XXXXXX")}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix
root=$work/root

step() { printf '== %s\n' "$*"; }
fail() { printf 'check-installed: %s\n' "$*" >&2; exit 1; }

step "build with the fixed paths below $root"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMERVANE_PATH_ROOT="$root" -DMERVANE_BUILD_TESTS=OFF -DMERVANE_BUILD_BENCH=OFF >"$work/configure.log"
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; fail "build failed"; }

step "install into $prefix"
cmake --install "$work/build" --prefix "$prefix" >"$work/install.log"
pc=$(find "$prefix" -name mervane.pc -path '*/pkgconfig/*' | head -n 1)
config=$(find "$prefix" -name mervaneConfig.cmake | head -n 1)
[ -n "$pc" ] || fail "no mervane.pc installed"
[ -n "$config" ] || fail "no mervaneConfig.cmake installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$prefix/bin/mervane" "$prefix/include/mervane.h" "$libdir/libmervane.so.1" \
         "$prefix/share/man/man8/mervane.8" "$prefix/share/man/man3/libmervane.3"; do
  [ -e "$f" ] || fail "missing $f"
done
if [ -e "$src/src/cmd/tarvold/CMakeLists.txt" ]; then
  for f in "$prefix/sbin/tarvold" "$prefix/share/man/man8/tarvold.8"; do
    [ -e "$f" ] || fail "missing $f"
  done
fi
grep -q "^prefix=$prefix\$" "$pc" || fail "mervane.pc does not name the prefix $prefix"
grep -qx "x $root/var/tmp/.mervane.lck" "$prefix/lib/tmpfiles.d/mervane.conf" ||
  fail "the tmpfiles.d entry does not protect $root/var/tmp/.mervane.lck"

step "build the example through pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags mervane) \
  "$src/examples/store_example.c" -o "$work/store_example_pc" $(pkg-config --libs mervane)

step "build the example through find_package(mervane)"
cmake -S "$src/examples" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer build failed"; }

step "run them on a throwaway store"
mkdir -p "$root/etc/opt/Pandrel" "$root/var/tmp"
mervane=$prefix/bin/mervane
"$mervane" location "$root/store" >/dev/null
"$mervane" schema add C greeting.text.lang
LD_LIBRARY_PATH=$libdir "$work/store_example_pc" add greeting hello en
LD_LIBRARY_PATH=$libdir "$work/store_example_pc" add greeting bonjour fr
got=$("$work/consumer/store_example" get greeting.set2.text)
[ "$got" = "bonjour" ] || fail "find_package build read '$got', expected 'bonjour'"
got=$("$mervane" list)
expected=$(printf 'greeting.set1: hello en\ngreeting.set2: bonjour fr')
[ "$got" = "$expected" ] || fail "mervane list gave '$got'"
"$mervane" check
ls "$root/store" >/dev/null

echo "check-installed: the installed package builds and runs through pkg-config and find_package"
