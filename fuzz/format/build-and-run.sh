#!/usr/bin/env bash
# The format engine's directives and arguments, for the given number of seconds (default 20).
#   fuzz/format/build-and-run.sh [seconds] [libFuzzer flags...]
# (fuzz/run.sh builds every target and says where things go.)
exec bash "$(dirname "${BASH_SOURCE[0]}")/../run.sh" format_fuzz "${1:-20}" "${@:2}"
