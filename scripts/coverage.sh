#!/usr/bin/env bash
# Line and branch coverage of the driver's sources by the fast host suite:
# a tree of its own with the host image built for gcov (-O0, counters), the
# host suite run once, and gcovr's HTML report of the driver's folders.
#   scripts/coverage.sh [BUILD_DIR [JOBS]]   (default build-coverage, nproc)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-coverage}")
jobs=${2:-$(nproc)}
# The fast host suite, as make mutation runs it: no sanitizer tree, fuzz runs,
# image or firmware tests (this tree makes no PE image).
slow='sanitizer_suite|_fuzz_smoke$|^firmware\.|^image\.|x64_builds_for_image|^X64Native\.'
driver_folders='core|setup_mirror|heap|s3lib|halt|debug_print|format|include'

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSETUP_MIRROR_COVERAGE=ON \
  -DSETUP_MIRROR_BUILD_IMAGE=OFF -DSETUP_MIRROR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
# Counts from an earlier run would add up with this one's.
find "$build" -name '*.gcda' -delete
ctest --test-dir "$build" -j "$jobs" -E "$slow" --output-on-failure >"$build/coverage-tests.log" ||
  { echo "the host suite failed (see $build/coverage-tests.log)" >&2; exit 1; }

mkdir -p "$build/coverage"
# Headers are reached through the build's repository views (symbolic links);
# gcovr reads them as the repository's files.
gcovr --root "$root" --object-directory "$build" \
  --filter "$root/($driver_folders)/" --filter "$build/views/[^/]+/($driver_folders)/" \
  --exclude-unreachable-branches --exclude-throw-branches \
  --html-details "$build/coverage/index.html" --html-title "Driver coverage by the host suite" \
  --txt "$build/coverage/summary.txt" --print-summary
echo "coverage report: $build/coverage/index.html"
