#!/bin/sh
# Runs the C interface program in a private root with a store.
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/mervane-c-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc/opt/Pandrel" "$root/var/tmp"
printf '%s' "$root/store" > "$root/etc/opt/Pandrel/mervane.cf"
MERVANE_TEST_ROOT=$root "$1"
test -s "$root/store"
