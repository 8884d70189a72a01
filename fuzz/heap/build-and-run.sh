#!/usr/bin/env bash
# Builds the heap import's libFuzzer target with clang++ (AddressSanitizer and
# UndefinedBehaviorSanitizer) from the driver's heap sources and runs it for
# the given number of seconds (default 20) on the seed corpus.
#   fuzz/heap/build-and-run.sh [seconds]
# FUZZ_BUILD_DIR chooses where the binary, the grown corpus and any crash
# inputs go (default: build-fuzz-heap in the repository). FUZZ_RUNS, when set,
# bounds the run by a number of inputs instead of by time.
set -euo pipefail

seconds="${1:-20}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
out="${FUZZ_BUILD_DIR:-$repo/build-fuzz-heap}"
cxx="${CLANGXX:-clang++}"
mkdir -p "$out/objects" "$out/corpus" "$out/artifacts"

sanitize=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
includes=(-I"$repo")
# The driver's sources keep their freestanding rules; only the harness uses the library.
driver_flags=(-std=c++20 -O1 -g -ffreestanding -fno-exceptions -fno-rtti -nostdinc++ -fno-builtin
              -Wall -Wextra -Wno-unused-parameter "${includes[@]}")
objects=()
for source in "$repo"/heap/*.cpp; do
  object="$out/objects/$(basename "$source" .cpp).o"
  "$cxx" "${driver_flags[@]}" -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all \
    -c "$source" -o "$object"
  objects+=("$object")
done
"$cxx" -std=c++20 -O1 -g "${sanitize[@]}" "${includes[@]}" "$here/HeapHobFuzz.cpp" "${objects[@]}" \
  -o "$out/heap_hob_fuzz"

# The first directory collects new inputs; the seed corpus is only read.
if [[ -n "${FUZZ_RUNS:-}" ]]; then bound=(-runs="$FUZZ_RUNS"); else bound=(-max_total_time="$seconds"); fi
exec "$out/heap_hob_fuzz" "${bound[@]}" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/" "$out/corpus" "$here/corpus"
