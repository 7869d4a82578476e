#!/bin/sh
# Checks an installed package: its files, the example programs built against
# it (store_example.c through pkg-config and find_package(mervane),
# store_list.cc, which uses mervane.hpp, the same two ways), its systemd
# units, and the installed command and examples run on a throwaway store.
#
#   sh examples/check-installed.sh [WORK]
#       builds the project with its fixed paths below WORK/root (so that
#       nothing touches the host's real paths), installs it into
#       WORK/prefix and checks that (default WORK: a new temporary directory);
#   sh examples/check-installed.sh --root ROOT [WORK]
#       checks the packages unpacked into ROOT (dpkg -x, prefix /usr).  Their
#       programs use the real fixed paths, so they run in a mount namespace
#       of their own in which /etc/opt/Pandrel and /var/tmp are directories
#       of WORK; that part is skipped, with a message, where no namespace
#       can be made (it needs root).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
self=$src/examples/check-installed.sh

step() { printf '== %s\n' "$*"; }
fail() { printf 'check-installed: %s\n' "$*" >&2; exit 1; }

# The store checks: MERVANE (the command), LIBDIR, the two example builds.
# Runs below the location file's directory the paths give.  The command,
# like the examples, runs on the installed libmervane.so.1.
run_store_checks() {
  mervane=$1 libdir=$2 c_example=$3 cxx_example=$4 consumer=$5 store=$6
  installed_mervane() { LD_LIBRARY_PATH=$libdir "$mervane" "$@"; }
  installed_mervane location "$store" >/dev/null
  installed_mervane init >/dev/null
  installed_mervane schema add C greeting.text.lang
  LD_LIBRARY_PATH=$libdir "$c_example" add greeting hello en >/dev/null
  LD_LIBRARY_PATH=$libdir "$c_example" add greeting bonjour fr >/dev/null
  got=$(LD_LIBRARY_PATH=$libdir "$consumer/store_example" get greeting.set2.text)
  [ "$got" = "bonjour" ] || fail "find_package build read '$got', expected 'bonjour'"
  got=$(LD_LIBRARY_PATH=$libdir "$cxx_example" set greeting.set1.lang de)
  [ "$got" = "greeting.set1.lang = de" ] || fail "store_list set gave '$got'"
  got=$(LD_LIBRARY_PATH=$libdir "$consumer/store_list" list greeting)
  expected=$(printf 'greeting.set1: [hello] [de]\ngreeting.set2: [bonjour] [fr]')
  [ "$got" = "$expected" ] || fail "store_list list gave '$got'"
  # (spaces at the end of a line mean nothing: a field change may leave one)
  got=$(installed_mervane list | sed 's/ *$//')
  expected=$(printf 'greeting.set1: hello de\ngreeting.set2: bonjour fr')
  [ "$got" = "$expected" ] || fail "mervane list gave '$got'"
  installed_mervane check
  [ -s "$store" ] || fail "no store written at $store"
}

# Inside the mount namespace of --root: /etc/opt/Pandrel and /var/tmp are
# replaced by directories of WORK (where /etc/opt/Pandrel is missing, /etc
# is overlaid, so that the host's /etc stays as it is), then the store
# checks.  Exits 77 when the mounts cannot be made.
if [ "${1:-}" = "--in-namespace" ]; then
  shift
  scratch=$1
  shift
  if [ -d /etc/opt/Pandrel ]; then
    mkdir -p "$scratch/etc/opt/Pandrel"
    mount --bind "$scratch/etc/opt/Pandrel" /etc/opt/Pandrel || exit 77
  else
    mkdir -p "$scratch/etc-upper/opt/Pandrel" "$scratch/etc-work"
    mount -t overlay overlay \
      -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc || exit 77
  fi
  mount --bind "$scratch/var/tmp" /var/tmp || exit 77
  run_store_checks "$@"
  exit 0
fi

mode=build
if [ "${1:-}" = "--root" ]; then
  [ $# -ge 2 ] || fail "--root needs a directory"
  mode=package
  root=$(cd "$2" && pwd)
  shift 2
fi
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/mervane-install-XXXXXX")}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

if [ "$mode" = build ]; then
  prefix=$work/prefix
  root=$work/root
  step "build with the fixed paths below $root"
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMERVANE_PATH_ROOT="$root" -DMERVANE_BUILD_TESTS=OFF -DMERVANE_BUILD_BENCH=OFF >"$work/configure.log"
  cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; fail "build failed"; }
  step "install into $prefix"
  cmake --install "$work/build" --prefix "$prefix" >"$work/install.log"
  fixed=$root       # where the programs find their fixed paths
  unitdir=$prefix/lib/systemd/system
else
  prefix=$root/usr
  fixed=""
  unitdir=$root/lib/systemd/system
  [ -d "$unitdir" ] || unitdir=$root/usr/lib/systemd/system
  [ -d "$root/etc/opt/Pandrel" ] || fail "the packages do not provide /etc/opt/Pandrel"
fi
# The directory of the default store, /var/opt/Pandrel/store.
[ -d "$root/var/opt/Pandrel" ] || fail "no directory $root/var/opt/Pandrel for the default store"

step "check the installed files below $prefix"
pc=$(find "$prefix" -name mervane.pc -path '*/pkgconfig/*' | head -n 1)
config=$(find "$prefix" -name mervaneConfig.cmake | head -n 1)
[ -n "$pc" ] || fail "no mervane.pc installed"
[ -n "$config" ] || fail "no mervaneConfig.cmake installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$prefix/bin/mervane" "$prefix/include/mervane.h" "$prefix/include/mervane.hpp" \
         "$libdir/libmervane.so.1" "$libdir/libmervane.so" "$unitdir/tarvold.service"; do
  [ -e "$f" ] || fail "missing $f"
done
# Man pages, compressed or not.
# The command uses the shared library for what the library does.
readelf -d "$prefix/bin/mervane" | grep -q 'NEEDED.*\[libmervane\.so\.1\]' ||
  fail "$prefix/bin/mervane does not use libmervane.so.1"
# It finds the library of its own prefix: a RUNPATH relative to itself
# outside the system's library directories, none in the packages.
runpath=$(readelf -d "$prefix/bin/mervane" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
if [ "$mode" = build ]; then
  [ "$runpath" = '$ORIGIN/../lib' ] || [ "$runpath" = '$ORIGIN/../lib64' ] ||
    fail "$prefix/bin/mervane has the RUNPATH '$runpath', not \$ORIGIN/../lib"
  env -u LD_LIBRARY_PATH "$prefix/bin/mervane" --version >/dev/null ||
    fail "$prefix/bin/mervane does not start without LD_LIBRARY_PATH"
else
  [ -z "$runpath" ] || fail "the packaged mervane has the RUNPATH '$runpath'"
fi
pages="man8/mervane.8 man3/libmervane.3"
[ -e "$src/src/cmd/tarvold/CMakeLists.txt" ] && pages="$pages man8/tarvold.8"
for page in $pages; do
  [ -e "$prefix/share/man/$page" ] || [ -e "$prefix/share/man/$page.gz" ] ||
    fail "missing $prefix/share/man/$page"
done
if [ -e "$src/src/cmd/tarvold/CMakeLists.txt" ]; then
  [ -e "$prefix/sbin/tarvold" ] || fail "missing $prefix/sbin/tarvold"
fi
if [ -e "$src/src/cmd/mervane/mervane.bash-completion" ]; then
  [ -e "$prefix/share/bash-completion/completions/mervane" ] ||
    fail "missing $prefix/share/bash-completion/completions/mervane"
fi
if [ "$mode" = build ]; then
  grep -q "^prefix=$prefix\$" "$pc" || fail "mervane.pc does not name the prefix $prefix"
else
  grep -q "^prefix=/usr\$" "$pc" || fail "mervane.pc does not name the prefix /usr"
fi
grep -qx "x $fixed/var/tmp/.mervane.lck" "$prefix/lib/tmpfiles.d/mervane.conf" ||
  fail "the tmpfiles.d entry does not protect $fixed/var/tmp/.mervane.lck"

step "verify the systemd units in $unitdir"
status=0
sh "$src/cmake/verify_units.sh" "$unitdir" "$prefix/share/man" "$root" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "the systemd units do not verify"

step "build the examples through pkg-config"
if [ "$mode" = build ]; then
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
else
  # The .pc file names /usr: the sysroot puts ROOT in front of its paths.
  export PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root"
fi
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags mervane) \
  "$src/examples/store_example.c" -o "$work/store_example_pc" $(pkg-config --libs mervane)
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags mervane) \
  "$src/examples/store_list.cc" -o "$work/store_list_pc" $(pkg-config --libs mervane)

step "build the examples through find_package(mervane)"
cmake -S "$src/examples" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer build failed"; }

step "run them on a throwaway store"
if [ "$mode" = build ]; then
  mkdir -p "$root/var/tmp"
  # The README's first steps, in the directories that the install made.
  run_store_checks "$prefix/bin/mervane" "$libdir" "$work/store_example_pc" "$work/store_list_pc" \
    "$work/consumer" "$root/var/opt/Pandrel/store"
else
  case "$work/" in
    /var/tmp/*|/etc/opt/*) fail "WORK must lie outside /var/tmp and /etc/opt" ;;
  esac
  mkdir -p "$work/scratch/var/tmp"
  chmod 1777 "$work/scratch/var/tmp"
  status=0
  unshare --mount --propagation private sh "$self" --in-namespace "$work/scratch" \
    "$prefix/bin/mervane" "$libdir" "$work/store_example_pc" "$work/store_list_pc" \
    "$work/consumer" "$work/scratch/store" || status=$?
  if [ "$status" -eq 77 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "check-installed: SKIPPED running the packaged programs: no mount namespace (needs root)"
    exit 0
  fi
  [ "$status" -eq 0 ] || fail "the packaged programs failed on the throwaway store"
  [ -n "$(find "$work/scratch" -name mervane.cf -size +0)" ] ||
    fail "the location file was not written in the namespace's directory"
fi

echo "check-installed: the installed package builds and runs through pkg-config and find_package"
