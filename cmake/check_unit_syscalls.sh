#!/bin/sh
# Runs the test build of tarvold (fixed paths below a private root, a port
# of its own) under strace while clients lock through it, a client of
# another user too where this runs as root, stops it with SIGTERM, runs the
# unit's ExecStartPost command the same way, and checks that every system
# call made is one that the SystemCallFilter= lines of tarvold.service
# allow: a call outside them would make the service fail under systemd.
# Exits 77 (skipped) without strace or systemd-analyze.
#
# The client of another user runs a copy of MERVANE_TEST and of the test
# library LIBRARY, named by its soname (staged in the private root, which every user may enter):
# the build tree may lie below a directory closed to him.
#
#   sh cmake/check_unit_syscalls.sh UNIT TARVOLD_TEST MERVANE_TEST LIBRARY
set -eu
unit=$1
tarvold=$2
mervane=$3
library=$4

for tool in strace systemd-analyze; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check_unit_syscalls: $tool is not installed: the system call filter is not checked"
    exit 77
  fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/mervane-syscalls-XXXXXX")
daemon=""      # strace, which the daemon's end ends
daemon_pid=""  # the daemon itself (strace does not pass signals on)
cleanup() {
  for p in $daemon_pid $daemon; do
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT
chmod 755 "$root"
mkdir -p "$root/etc/opt/Pandrel" "$root/var/tmp" "$root/store"
chmod 1777 "$root/var/tmp"
chmod 777 "$root/store"
export MERVANE_TEST_ROOT="$root"
fail() { printf 'check_unit_syscalls: %s\n' "$*" >&2; exit 1; }

# The system calls of a filter group, groups within it expanded.
expand() {
  for name in "$@"; do
    case "$name" in
      @*) expand $(systemd-analyze syscall-filter "$name" | sed -n 's/^ *\([@a-z0-9_-][@a-z0-9_-]*\)$/\1/p' |
                   grep -v "^$name\$") ;;
      *) echo "$name" ;;
    esac
  done
}
# A line that begins with "~" is a deny list, any other an allow list.
allowed=$(sed -n 's/^SystemCallFilter=\([^~]\)/\1/p' "$unit")
denied=$(sed -n 's/^SystemCallFilter=~//p' "$unit")
[ -n "$allowed" ] || fail "tarvold.service has no allow list in SystemCallFilter="
expand $allowed | sort -u >"$root/allowed"
expand $denied | sort -u >"$root/denied"

# The daemon on a port of its own: a few tries, another process may hold one.
port=""
for try in 1 2 3 4 5; do
  candidate=$(( 20000 + ($$ * 7 + try * 1013) % 12000 ))
  rm -f "$root/var/tmp/.tarvold.pid"
  MERVANE_TEST_LOCKD_PORT=$candidate strace -f -qq -o "$root/daemon.trace" "$tarvold" -f \
    2>"$root/daemon.err" &
  daemon=$!
  for _ in $(seq 50); do
    [ -s "$root/var/tmp/.tarvold.pid" ] && break
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  if [ -s "$root/var/tmp/.tarvold.pid" ]; then
    port=$candidate
    break
  fi
  wait "$daemon" 2>/dev/null || true
  daemon=""
done
[ -n "$port" ] || { cat "$root/daemon.err" >&2; fail "the daemon did not start"; }
daemon_pid=$(cat "$root/var/tmp/.tarvold.pid")
export MERVANE_TEST_LOCKD_PORT=$port

"$mervane" location "$root/store/s" >/dev/null
"$mervane" schema add C dev.path.mode
"$mervane" add dev /a rw >/dev/null
[ "$("$mervane" get dev.set1.mode)" = rw ] || fail "the client read no value through the daemon"
chmod 666 "$root/store/s"
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null 2>&1; then
  as_nobody="setpriv --reuid nobody --regid $(id -g nobody) --clear-groups"
  mkdir -m 755 "$root/stage"
  cp "$mervane" "$library" "$root/stage/"
  chmod -R a+rX "$root/stage"
  staged="$root/stage/$(basename "$mervane")"
  if $as_nobody test -x "$staged"; then
    got=$(LD_LIBRARY_PATH="$root/stage" timeout 30 $as_nobody "$staged" get dev.set1.path) ||
      fail "the client of another user got no answer"
    [ "$got" = /a ] || fail "the client of another user read '$got'"
  else
    echo "check_unit_syscalls: nobody cannot enter $root (a directory above it is closed to him): no client of another user"
  fi
else
  echo "check_unit_syscalls: not root: no client of another user"
fi
kill -TERM "$daemon_pid"
wait "$daemon" || true
daemon="" daemon_pid=""

# The readiness wait of ExecStartPost, as systemd runs it ($$ is a $).
post=$(sed -n "s/^ExecStartPost=\/bin\/sh -c '\(.*\)'\$/\1/p" "$unit" | sed 's/\$\$/$/g')
if [ -n "$post" ]; then
  echo "$$" >"$root/var/tmp/.tarvold.pid"
  post=$(printf '%s' "$post" | sed "s#@MERVANE_PATH_ROOT@##g; s#/var/tmp/#$root/var/tmp/#g")
  MAINPID=$$ timeout 10 strace -f -qq -o "$root/post.trace" /bin/sh -c "$post" ||
    fail "the ExecStartPost command did not end"
fi

calls=$(cat "$root"/*.trace | sed -n 's/^[0-9][0-9]* *\([a-z_0-9][a-z_0-9]*\)(.*/\1/p' | sort -u)
[ -n "$calls" ] || fail "strace recorded no system call"
status=0
for call in $calls; do
  if ! grep -qx "$call" "$root/allowed" || grep -qx "$call" "$root/denied"; then
    echo "check_unit_syscalls: $call is not allowed by tarvold.service" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1
echo "check_unit_syscalls: $(echo "$calls" | wc -l) system calls, each allowed by the unit's filter"
