#!/usr/bin/env bash
# Builds one whole-boot fuzz target against the model tree of build-model.sh
# and runs it for the given number of seconds on its seed corpus.
#   fuzz/boot_variables/build-target.sh <target dir> <source> <seconds> [libFuzzer flags...]
# FUZZ_BUILD_DIR chooses where the binary, the grown corpus and crash inputs go.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
target_dir="$1"; source="$2"; seconds="$3"; shift 3
name="$(basename "$target_dir")"
out="${FUZZ_BUILD_DIR:-$repo/build-fuzz-$name}"
cxx="${CLANGXX:-clang++}"
tree="$(bash "$here/build-model.sh")"
mkdir -p "$out/corpus" "$out/artifacts"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I"$repo" \
  -I"$here" "$target_dir/$source" "$repo/tests/fault_sweep/SweepPlatform.cpp" \
  "$tree/sim/libdxesim_model.a" -ldl -o "$out/$name"
# The model loads the sanitized image of the image tree afresh for every boot.
export DXESIM_DRIVER="$tree-image/libSetupMirrorDriver.so"
# The image is loaded and unloaded once per boot: no leak report for its mappings.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:quarantine_size_mb=64}"
# Under the sanitizers the resident memory grows with every load and unload of
# the image (about 2 GB after 300,000 inputs): a long run goes through
# libFuzzer's fork mode, whose short-lived children hand that memory back.
long_run=()
if (( seconds > 600 )); then
  long_run=(-fork=1 -ignore_crashes=0)
fi
exec "$out/$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/artifacts/" "${long_run[@]}" "$@" \
  "$out/corpus" "$target_dir/corpus"
