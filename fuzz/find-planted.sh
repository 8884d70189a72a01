#!/usr/bin/env bash
# Shows the driver's own coverage opening a branch that nothing outside the
# driver sees: boot_variables_fuzz runs from its seed corpus on an image with
# a fault planted behind a chain of four byte compares on one Setup field
# (fuzz/planted/PlantedSetupRead.cpp) until it finds the crash.
#   fuzz/find-planted.sh host|efi [seconds]     (default 600)
# host: the fuzz build's planted host image (built here, as fuzz/run.sh does);
# efi: the planted shipped image of the normal build (BUILD_DIR, default build:
# make build, then ninja -C build SetupMirrorDxePlantedChain).
# Both run on the fuzz build without sanitizers (fuzz/run.sh's FUZZ_PLAIN=1);
# FUZZ_PLAIN=0 takes the sanitized one.
# Prints how long the search took and exits 0 when the crash was found, 1 when not.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
kind="${1:?host or efi}"; seconds="${2:-600}"
export FUZZ_PLAIN="${FUZZ_PLAIN:-1}"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
if [[ "$FUZZ_PLAIN" == 1 ]]; then build="$build/plain"; fi
out="${FUZZ_PREBUILT_OUT:-$build/out}"
case "$kind" in
  host) image="$out/libSetupMirrorDriverPlanted.so" ;;
  efi) image="${BUILD_DIR:-$repo/build}/tests/fuzz/planted/SetupMirrorDxe.efi" ;;
  *) echo "find-planted.sh: the image is host or efi, not '$kind'" >&2; exit 2 ;;
esac
if [[ -z "${FUZZ_PREBUILT_OUT:-}" ]]; then
  FUZZ_RUNS=1 "$here/run.sh" boot_variables_fuzz 1 >/dev/null 2>&1
fi
[[ -f "$image" ]] || { echo "find-planted.sh: no planted image at $image" >&2; exit 2; }
run="$(mktemp -d "${TMPDIR:-/tmp}/find-planted.XXXXXX")"
trap 'rm -rf "$run"' EXIT
mkdir -p "$run/corpus" "$run/seeds"
(cd "$run/seeds" && cmake -E tar xf "$out/boot_variables_fuzz_seed_corpus.zip")
# The target's options (value profiles among them: the fuzzer sees the host
# image's compares through its instrumentation, the shipped image's through
# the compare probes).
flags=()
while read -r option value; do
  flags+=(-"$option=$value")
done < <(sed -n '/^\[libfuzzer\]/,/^\[/s/^\([a-z_]*\) = \(.*\)/\1 \2/p' "$out/boot_variables_fuzz.options")
start=$(date +%s)
set +e
DXESIM_DRIVER="$image" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  "$out/boot_variables_fuzz" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$run/" "$run/corpus" "$run/seeds" >"$run/log" 2>&1
set -e
elapsed=$(( $(date +%s) - start ))
grep -E "^stat::image_blocks" "$run/log" || true
if grep -q "fuzz check failed: the driver crashed" "$run/log"; then
  crash="$(ls "$run"/crash-* 2>/dev/null | head -1)"
  echo "found the planted crash on the $kind image after ${elapsed} s: $(xxd -p "$crash" | tr -d '\n' | head -c 80)..."
  exit 0
fi
echo "no crash on the $kind image in ${elapsed} s" >&2
tail -5 "$run/log" >&2
exit 1
