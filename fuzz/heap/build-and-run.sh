#!/usr/bin/env bash
# The heap import's HOB walk, for the given number of seconds (default 20).
#   fuzz/heap/build-and-run.sh [seconds] [libFuzzer flags...]
# (fuzz/run.sh builds every target and says where things go.)
exec bash "$(dirname "${BASH_SOURCE[0]}")/../run.sh" heap_hob_fuzz "${1:-20}" "${@:2}"
