#!/bin/sh
# Runs `systemd-analyze verify` on every unit in UNITDIR (any message fails)
# and checks that the programs the units start exist.  With ROOT (an
# unpacked package or a DESTDIR), the units name their programs by their
# paths on the target host: those that exist below ROOT are looked up there.  Exits 77 (skipped) without systemd-analyze.
#
#   sh cmake/verify_units.sh UNITDIR MANDIR [ROOT]
set -eu
unitdir=$1
mandir=$2
root=${3:-}

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "verify_units: systemd-analyze is not installed: the units are not verified"
  exit 77
fi
units=$(find "$unitdir" -maxdepth 1 -type f \( -name '*.service' -o -name '*.socket' \
  -o -name '*.target' -o -name '*.timer' \) | sort)
[ -n "$units" ] || { echo "verify_units: no unit in $unitdir" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mervane-units-XXXXXX")
trap 'rm -rf "$work"' EXIT
for unit in $units; do
  name=$(basename "$unit")
  cp "$unit" "$work/$name"
  # Every program an Exec line starts (after the prefixes - @ : + !).
  for prog in $(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*\([^ ]*\).*/\1/p' "$unit"); do
    if [ -n "$root" ] && [ -e "$root$prog" ]; then
      sed -i "s#^\(Exec[A-Za-z]*=[-@:+!]*\)$prog#\1$root$prog#" "$work/$name"
    elif [ ! -x "$prog" ]; then
      echo "verify_units: $name starts $prog, which is not installed" >&2
      exit 1
    fi
  done
done
# The pages the units name are looked up with man(1), where it is installed.
man=--man=yes
if ! command -v man >/dev/null 2>&1; then
  echo "verify_units: man is not installed: the units' Documentation= pages are not checked"
  man=--man=no
fi
# verify reports some faults (an unknown setting or value) and still exits 0:
# any output fails the check.
status=0
# shellcheck disable=SC2046
MANPATH=$mandir systemd-analyze verify "$man" $(for u in $units; do printf '%s ' "$work/$(basename "$u")"; done) \
  >"$work/verify.log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$work/verify.log" ]; then
  cat "$work/verify.log" >&2
  echo "verify_units: systemd-analyze verify failed (status $status)" >&2
  exit 1
fi
echo "verify_units: $(echo "$units" | wc -l) units verified"
