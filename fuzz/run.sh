#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (through .clusterfuzzlite/build.sh, as a fuzzing
# service would) and runs one of them on its seed corpus.
#   fuzz/run.sh <target> [seconds] [libFuzzer flags...]
# targets: format_fuzz heap_hob_fuzz boot_variables_fuzz heap_hobs_fuzz control_block_fuzz
# FUZZ_BUILD_DIR chooses where the build, the targets ($FUZZ_BUILD_DIR/out),
# the grown corpus and crash inputs go (default: build-fuzz in the repository;
# build-fuzz/plain for the build without sanitizers).
# FUZZ_RUNS bounds the run by inputs instead of seconds; FUZZ_PREBUILT_OUT names
# a folder where the build script has already put the targets. Runs longer than ten
# minutes go through libFuzzer's fork mode (FUZZ_FORK=<n> workers, else one),
# whose children start afresh now and then.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
target="$1"; seconds="${2:-20}"; shift $(( $# < 2 ? $# : 2 ))
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
export CC="${CLANGCC:-clang}" CXX="${CLANGXX:-clang++}"
# The shipped image carries no sanitizer, and the model's own checks are the
# sanitizer suite's: its runs take the build without them (FUZZ_PLAIN=1, in
# build-fuzz/plain), ten times faster. The host image's runs keep them.
if [[ -z "${FUZZ_PLAIN:-}" && "${DXESIM_DRIVER:-}" == *.efi ]]; then FUZZ_PLAIN=1; fi
if [[ "${FUZZ_PLAIN:-0}" == 1 ]]; then
  build="$build/plain"
  export CFLAGS="${CFLAGS:--O2 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link}"
else
  export CFLAGS="${CFLAGS:--O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link}"
fi
export CXXFLAGS="${CXXFLAGS:-$CFLAGS}"
export LIB_FUZZING_ENGINE="${LIB_FUZZING_ENGINE:--fsanitize=fuzzer}"
if [[ -n "${FUZZ_PREBUILT_OUT:-}" ]]; then
  # Targets that .clusterfuzzlite/build.sh has already put there.
  export OUT="$FUZZ_PREBUILT_OUT"
else
  export OUT="$build/out" WORK="$build/work"
  bash "$repo/.clusterfuzzlite/build.sh" >/dev/null
fi

corpus="$build/corpus/$target"
seeds="$build/seeds/$target"
mkdir -p "$corpus" "$seeds" "$build/artifacts"
(cd "$seeds" && cmake -E tar xf "$OUT/${target}_seed_corpus.zip")
# The options the service reads from <target>.options.
flags=(-max_len="$(sed -n 's/^max_len = //p' "$OUT/$target.options")")
# (Value profiles follow the image's compares on either image: the host
# image's instrumentation, the shipped image's compare probes.)
options=(detect_leaks use_value_profile)
for option in "${options[@]}"; do
  value="$(sed -n "/^\[libfuzzer\]/,/^\[/s/^$option = //p" "$OUT/$target.options")"
  if [[ -n "$value" ]]; then flags+=(-"$option=$value"); fi
done
if grep -q detect_leaks "$OUT/$target.options"; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:quarantine_size_mb=64}"
fi
if [[ -n "${FUZZ_RUNS:-}" ]]; then flags+=(-runs="$FUZZ_RUNS"); else flags+=(-max_total_time="$seconds"); fi
# FUZZ_FORK=<n>: n workers in fork mode (fuzz/campaign.sh); long runs get one.
if [[ -n "${FUZZ_FORK:-}" ]]; then
  flags+=(-fork="$FUZZ_FORK" -ignore_crashes=0)
elif (( seconds > 600 )); then
  flags+=(-fork=1 -ignore_crashes=0)
fi
# The first folder collects new inputs; the seeds are only read.
exec "$OUT/$target" "${flags[@]}" -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$@" "$corpus" "$seeds"
