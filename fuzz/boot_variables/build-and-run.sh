#!/usr/bin/env bash
# The two variables through whole boots, for the given number of seconds (default 20).
#   fuzz/boot_variables/build-and-run.sh [seconds]
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/build-target.sh" "$here" BootVariablesFuzz.cpp "${1:-20}" -max_len=4096 "${@:2}"
