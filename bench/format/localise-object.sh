#!/usr/bin/env bash
# Links the inputs into one relocatable object OUTPUT in which only NEW_NAME
# (the renamed symbol OLD_NAME) stays global: every other symbol the inputs
# define becomes local, so the object replaces nothing in the program that
# links it. An archive among the inputs gives just the members OLD_NAME needs.
#   localise-object.sh OUTPUT OLD_NAME NEW_NAME INPUT...
set -euo pipefail
output=$1 old=$2 new=$3
shift 3
ld -r -u "$old" -o "$output.linked" "$@"
objcopy --redefine-sym "$old=$new" --keep-global-symbol="$new" "$output.linked" "$output"
rm -f "$output.linked"
