#!/usr/bin/env bash
# The HOB list as arbitrary bytes through whole boots, for the given number of seconds (default 20).
#   fuzz/heap_hobs/build-and-run.sh [seconds] [libFuzzer flags...]
# (fuzz/run.sh builds every target and says where things go.)
exec bash "$(dirname "${BASH_SOURCE[0]}")/../run.sh" heap_hobs_fuzz "${1:-20}" "${@:2}"
