#!/usr/bin/env bash
# The whole-boot fuzz targets' pace, as libFuzzer counts it: each target on
# each image, one process on one core, from its seed corpus for SECONDS
# (default 60) with -print_final_stats=1, beside the pace before the targets
# kept their image loaded and followed its coverage. The targets are built by
# .clusterfuzzlite/build.sh as fuzz/run.sh does (into FUZZ_BUILD_DIR): with
# the sanitizers for the host image, without them for the shipped image (that
# of the build named, default build).
#   bench/fuzz/fuzz-rates.sh [build dir of the shipped image] [seconds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
image_build="${1:-$repo/build}"; seconds="${2:-60}"
efi="$image_build/image/SetupMirrorDxe.efi"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
FUZZ_RUNS=1 FUZZ_PLAIN=0 "$repo/fuzz/run.sh" boot_variables_fuzz 1 >/dev/null 2>&1
FUZZ_RUNS=1 FUZZ_PLAIN=1 "$repo/fuzz/run.sh" boot_variables_fuzz 1 >/dev/null 2>&1

# target : exec/s per core before, host image : before, shipped image
before=("boot_variables_fuzz:1,049-1,343:1,760-2,058" "heap_hobs_fuzz:1,477-1,596:2,084-2,499"
        "control_block_fuzz:587-696:639-803")
printf '%-20s %-8s %10s %13s %8s %8s\n' target image exec/s before blocks reached
for row in "${before[@]}"; do
  IFS=: read -r target host_before efi_before <<<"$row"
  for kind in host efi; do
    out="$build/out"; driver="$out/libSetupMirrorDriver.so"; was="$host_before"
    if [[ $kind == efi ]]; then out="$build/plain/out"; driver="$efi"; was="$efi_before"; fi
    [[ -f "$driver" ]] || { printf '%-20s %-8s %s\n' "$target" "$kind" "(no image at $driver)"; continue; }
    run="$(mktemp -d)"
    (cd "$run" && cmake -E tar xf "$out/${target}_seed_corpus.zip")
    flags=()
    while read -r option value; do
      flags+=(-"$option=$value")
    done \
      < <(sed -n '/^\[libfuzzer\]/,/^\[/s/^\([a-z_]*\) = \(.*\)/\1 \2/p' "$out/$target.options")
    DXESIM_DRIVER="$driver" ASAN_OPTIONS=detect_leaks=0 "$out/$target" "${flags[@]}" \
      -max_total_time="$seconds" -print_final_stats=1 "$run" >"$run/log" 2>&1 || true
    stat() { sed -nE "s/^stat::$1: *([0-9]+)/\\1/p" "$run/log"; }
    printf '%-20s %-8s %10s %13s %8s %8s\n' "$target" "$kind" "$(stat average_exec_per_sec)" "$was" \
      "$(stat image_blocks)" "$(stat image_blocks_reached)"
    rm -rf "$run"
  done
done
