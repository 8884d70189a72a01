#!/usr/bin/env bash
# The debugger's control block with arbitrary fields, for the given number of seconds (default 20).
#   fuzz/control_block/build-and-run.sh [seconds] [libFuzzer flags...]
# (fuzz/run.sh builds every target and says where things go.)
exec bash "$(dirname "${BASH_SOURCE[0]}")/../run.sh" control_block_fuzz "${1:-20}" "${@:2}"
