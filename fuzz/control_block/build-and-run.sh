#!/usr/bin/env bash
# The debugger's control block with arbitrary fields, for the given number of seconds (default 20).
#   fuzz/control_block/build-and-run.sh [seconds]
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/../boot_variables/build-target.sh" "$here" ControlBlockFuzz.cpp "${1:-20}" -max_len=4096 "${@:2}"
