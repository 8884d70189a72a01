#!/bin/bash -eu
# Builds every fuzz target into $OUT, by the conventions of OSS-Fuzz and
# ClusterFuzzLite: the compilers $CC and $CXX, the sanitizer and coverage
# flags $CFLAGS and $CXXFLAGS, the engine $LIB_FUZZING_ENGINE, the output
# folder $OUT; $WORK for the build tree. Beside each
# target: its seed corpus (<target>_seed_corpus.zip), its options
# (<target>.options) and, for the whole-boot targets, the driver's host image
# they load (libSetupMirrorDriver.so).
set -eu
# The checkout: the one around this script, or (where the service has copied
# the script to $SRC/build.sh) the working directory the Dockerfile sets.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -f "$here/../.clusterfuzzlite/build.sh" ]]; then repo="$(cd "$here/.." && pwd)"; else repo="$PWD"; fi
work="${WORK:-$OUT/.work}/setup-mirror-fuzz"
mkdir -p "$OUT"

# Where the service's image holds the sources of the model's libraries (the
# Dockerfile), they are built first with the service's compilers and flags.
prefix=()
if [[ -n "${SRC:-}" && -d "$SRC/fmt" && -d "$SRC/zydis" ]]; then
  deps="${WORK:-$OUT/.work}/deps"
  for lib in fmt zydis; do
    cmake -S "$SRC/$lib" -B "$deps/build-$lib" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$deps" \
      -DFMT_TEST=OFF -DFMT_DOC=OFF -DZYDIS_BUILD_TOOLS=OFF -DZYDIS_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$deps/build-$lib" --target install >/dev/null
  done
  prefix=(-DCMAKE_PREFIX_PATH="$deps")
fi

cmake -S "$repo" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DSETUP_MIRROR_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" -DSETUP_MIRROR_BUILD_FUZZ=ON \
  -DSETUP_MIRROR_BUILD_TESTS=OFF -DSETUP_MIRROR_BUILD_IMAGE=OFF "${prefix[@]}" >/dev/null
cmake --build "$work" -j "${JOBS:-$(nproc)}" --target \
  format_fuzz heap_hob_fuzz boot_variables_fuzz heap_hobs_fuzz control_block_fuzz SetupMirrorDriverPlanted

cp "$work/libSetupMirrorDriver.so" "$OUT/"
# The image with a planted fault, for fuzz/find-planted.sh (never loaded unless named).
cp "$work/fuzz/libSetupMirrorDriverPlanted.so" "$OUT/"
# target binary : its corpus folder under fuzz/ : longest input : whether it boots the image :
# whether compares count as progress bit by bit (value profiles: the byte
# compares of the variables' fields; the other targets keep their pace)
for row in format_fuzz:format:4096:no:no heap_hob_fuzz:heap:4096:no:no \
           boot_variables_fuzz:boot_variables:4096:yes:yes heap_hobs_fuzz:heap_hobs:8192:yes:no \
           control_block_fuzz:control_block:4096:yes:no; do
  IFS=: read -r target folder max_len boots profile <<<"$row"
  cp "$work/fuzz/$target" "$OUT/"
  rm -f "$OUT/${target}_seed_corpus.zip"
  (cd "$repo/fuzz/$folder/corpus" && cmake -E tar cf "$OUT/${target}_seed_corpus.zip" --format=zip .)
  {
    echo "[libfuzzer]"
    echo "max_len = $max_len"
    if [[ $profile == yes ]]; then echo "use_value_profile = 1"; fi
    if [[ $boots == yes ]]; then
      # No leak report for the model's caches, which live as long as the process.
      echo "detect_leaks = 0"
      echo "[asan]"
      echo "detect_leaks = 0"
      echo "quarantine_size_mb = 64"
    fi
  } >"$OUT/$target.options"
done
