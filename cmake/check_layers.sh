#!/bin/sh
# Checks that each layer of the library includes only its own headers and
# those of the layers below it, so that no call can point up or sideways.
# One line of LAYERS per rank, the top first; folders on one line are
# peers and may not include each other.  mervane.h is below them all.
#   sh check_layers.sh SOURCE_DIR   (src/lib/libmervane/common)
LAYERS='api
entries
image
schema lock cluster
lockd lease
provider
filelock
codec base'
cd "$1" || exit 2
rank() {
    echo "$LAYERS" | awk -v f="$1" '{ for (i = 1; i <= NF; i++) if ($i == f) print NR }'
}
status=0
for dir in */; do
    dir=${dir%/}
    own=$(rank "$dir")
    if [ -z "$own" ]; then
        echo "$dir/: a folder that is no layer of check_layers.sh"
        status=1
        continue
    fi
    for file in "$dir"/*; do
        for used in $(sed -n 's|^#include "\([a-z_]*\)/[a-z_]*\.h"|\1|p' "$file" | sort -u); do
            [ "$used" = "$dir" ] && continue
            below=$(rank "$used")
            if [ -z "$below" ] || [ "$below" -le "$own" ]; then
                echo "$file includes a header of $used/, which is not below $dir/"
                status=1
            fi
        done
    done
done
[ $status -eq 0 ] && echo "every include points down"
exit $status
