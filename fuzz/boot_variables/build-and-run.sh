#!/usr/bin/env bash
# The two variables through whole boots, for the given number of seconds (default 20).
#   fuzz/boot_variables/build-and-run.sh [seconds] [libFuzzer flags...]
# (fuzz/run.sh builds every target and says where things go.)
exec bash "$(dirname "${BASH_SOURCE[0]}")/../run.sh" boot_variables_fuzz "${1:-20}" "${@:2}"
