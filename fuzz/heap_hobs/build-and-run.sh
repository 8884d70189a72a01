#!/usr/bin/env bash
# The HOB list as arbitrary bytes through whole boots, for the given number of seconds (default 20).
#   fuzz/heap_hobs/build-and-run.sh [seconds]
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/../boot_variables/build-target.sh" "$here" HeapHobsFuzz.cpp "${1:-20}" -max_len=8192 "${@:2}"
