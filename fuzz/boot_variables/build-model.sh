#!/usr/bin/env bash
# Builds, with clang, the platform model and the driver's host image that the
# whole-boot fuzz targets (boot_variables, heap_hobs, control_block) load.
# Both get AddressSanitizer and UndefinedBehaviorSanitizer; only the model gets
# libFuzzer's coverage counters. The image is loaded and unloaded for every
# boot, and libFuzzer would go on reading the counters of an unloaded image,
# so the image comes from a second tree without them.
#   fuzz/boot_variables/build-model.sh    (prints the model tree's path; the
#                                          image is in <tree>-image)
# FUZZ_MODEL_DIR chooses the tree (default: build-fuzz-model in the repository).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
tree="${FUZZ_MODEL_DIR:-$repo/build-fuzz-model}"
cxx="${CLANGXX:-clang++}"
cc="${CLANGCC:-${cxx%++}}"
cmake -S "$repo" -B "$tree" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSETUP_MIRROR_SANITIZE=ON -DSETUP_MIRROR_BUILD_IMAGE=OFF \
  -DSETUP_MIRROR_BUILD_TESTS=OFF -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$tree" --target dxesim_model >/dev/null
cmake -S "$repo" -B "$tree-image" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSETUP_MIRROR_SANITIZE=ON -DSETUP_MIRROR_BUILD_IMAGE=OFF \
  -DSETUP_MIRROR_BUILD_TESTS=OFF >/dev/null
cmake --build "$tree-image" --target SetupMirrorDriver >/dev/null
echo "$tree"
