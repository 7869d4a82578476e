#!/bin/sh
# Checks that a shared library exports no function beyond the interface
# listed in the version script.  Usage: check_exports.sh LIBRARY MAP
set -eu
lib=$1
map=$2
allowed=$(sed -n 's/^[[:space:]]*\(cfg_[a-z_]*\);.*/\1/p' "$map" | sort)
count=$(printf '%s\n' "$allowed" | wc -l)
[ "$count" -eq 26 ] || { echo "the version script lists $count functions, not 26"; exit 1; }
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
[ -n "$exported" ] || { echo "no symbols exported by $lib"; exit 1; }
extra=$(printf '%s\n' "$exported" | grep -vxF "$allowed" || true)
if [ -n "$extra" ]; then
    echo "exported beyond the interface:"
    printf '  %s\n' $extra
    exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
case "$lib" in
*libmervane.so*) [ "$soname" = libmervane.so.1 ] || { echo "SONAME is '$soname'"; exit 1; } ;;
esac
printf '%s\n' "$exported" | sed 's/^/exported: /'
