#!/usr/bin/env bash
# Quiet boots through dxesim itself, as a user runs them: `dxesim boot --boots N`
# on an in-step store with the trace written to a file (and, in a second
# table, the timeline too), one process (one core), for both images, beside
# the same runs of dxesim as it was before the boot path was made fast (the
# baseline: commit $BASELINE, built here once at the same flags). For each
# image and build: boots per processor second (user + system time of dxesim,
# the best of three runs, taken in turn with the other build's) and the peak
# memory at the smaller and the larger N (flat in N when the two agree). Then
# the driver's own instructions on one quiet boot of each image (callgrind,
# the instructions of ten boots less those of none, so start-up is left out),
# against the floor: a word-wide copy of the two variables and the 46
# comparisons; and all of dxesim's instructions per quiet boot, both builds.
#   bench/boots/dxesim-boots.sh BUILD_DIR
set -euo pipefail

build="$(cd "${1:?usage: dxesim-boots.sh BUILD_DIR}" && pwd)"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d /tmp/dxesim-boots-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The baseline: main as it was before the boot path was made fast.
BASELINE=${BASELINE:-8a2e0a4}
baseline="$build/baseline-$BASELINE"
if [[ ! -x $baseline/build/tools/dxesim/dxesim ]] && git -C "$repo" cat-file -e "$BASELINE^{commit}" 2>/dev/null; then
  echo "Building the baseline $BASELINE in $baseline (once)"
  rm -rf "$baseline" && mkdir -p "$baseline/src"
  git -C "$repo" archive "$BASELINE" | tar -x -C "$baseline/src"
  cmake -S "$baseline/src" -B "$baseline/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSETUP_MIRROR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$baseline/build" -j "${JOBS:-$(nproc)}" --target demo_parts >/dev/null
fi

# The dxesim, host image and shipped image of a build directory.
dxesim_of() { echo "$1/tools/dxesim/dxesim"; }
image_of() { if [[ $2 == efi ]]; then echo "$1/image/SetupMirrorDxe.efi"; else echo "$1/libSetupMirrorDriver.so"; fi; }

# Processor seconds (user + system) and peak resident kilobytes of N quiet
# boots of IMAGE by BUILD's dxesim; further arguments go to dxesim boot.
run() {
  local build=$1 image=$2 boots=$3
  shift 3
  cp "$repo/examples/stores/in-step.json" "$work/store.json"
  rm -f "$work/trace.jsonl" "$work/timeline.json"
  /usr/bin/time -f '%U %S %M' -o "$work/time" "$(dxesim_of "$build")" --quiet boot --store "$work/store.json" \
    --trace "$work/trace.jsonl" --boots "$boots" --driver "$image" "$@"
  read -r user system kb <"$work/time"
  echo "$(echo "$user + $system" | bc -l) $kb"
}

# Boots per second of N boots in S seconds (at least the clock's 10 ms).
rate() { echo "$1 / ($2 + ($2 < 0.01) * 0.01)" | bc -l; }

# One table: for each image, both builds' best rate of three at each N and
# their peak memory, the runs of the two builds taken in turn.
table() {
  local title=$1 small=$2 large=$3
  shift 3
  echo
  echo "$title, one core ($(nproc) on this machine, $(date -u +%Y-%m-%d))"
  printf '%-6s %-9s %14s %9s %14s %9s\n' image build "N=$small" peak "N=$large" peak
  for name in host efi; do
    for which in baseline now; do
      local dir=$build
      [[ $which == baseline ]] && dir=$baseline/build
      local image
      image=$(image_of "$dir" "$name")
      if [[ ! -f $image || ! -x $(dxesim_of "$dir") ]]; then
        printf '%-6s %-9s not built\n' "$name" "$which"
        continue
      fi
      local best_small=999999 best_large=999999 kb_small=0 kb_large=0 cpu kb
      for _ in 1 2 3; do
        read -r cpu kb < <(run "$dir" "$image" "$small" "$@")
        (( $(echo "$cpu < $best_small" | bc -l) )) && best_small=$cpu
        (( kb > kb_small )) && kb_small=$kb
        read -r cpu kb < <(run "$dir" "$image" "$large" "$@")
        (( $(echo "$cpu < $best_large" | bc -l) )) && best_large=$cpu
        (( kb > kb_large )) && kb_large=$kb
      done
      printf '%-6s %-9s %12.0f/s %6s KB %12.0f/s %6s KB\n' "$name" "$which" \
        "$(rate "$small" "$best_small")" "$kb_small" "$(rate "$large" "$best_large")" "$kb_large"
    done
  done
}

table "Quiet boots, dxesim boot --boots N --trace FILE, boots per processor second" 10000 100000
table "Quiet boots with the timeline too (--trace FILE --timeline FILE)" 2000 20000 --timeline "$work/timeline.json"

# N quiet boots of IMAGE under callgrind, the profile to OUT; further
# arguments go to dxesim boot.
callgrind_boots() {
  local out=$1 image=$2 boots=$3
  shift 3
  cp "$repo/examples/stores/in-step.json" "$work/store.json"
  valgrind --tool=callgrind --callgrind-out-file="$out" "${dxesim:-$(dxesim_of "$build")}" --quiet boot \
    --store "$work/store.json" --boots "$boots" --driver "$image" "$@" >/dev/null 2>&1
}

# The instructions callgrind counts in the driver's own code: the host
# object's, or the shipped image's (the functions callgrind names by their
# address, inside the image's ImageBase + SizeOfImage: not the trap gates'
# stubs appended after it, which are the model's).
driver_instructions() {
  local image=$1 boots=$2
  callgrind_boots "$work/callgrind.out" "$image" "$boots"
  python3 - "$work/callgrind.out" "$image" <<'EOF'
import struct, sys
image = sys.argv[2]
data = open(image, "rb").read(4096)
pe = None
if data[:2] == b"MZ":
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    base = struct.unpack_from("<Q", data, optional + 24)[0]
    size = struct.unpack_from("<I", data, optional + 56)[0]
    pe = (base, base + size)
suffix = image.rsplit("/", 1)[-1]

def ours(obj, fn):
    if pe is None:
        return obj is not None and obj.endswith(suffix)
    try:
        address = int(fn, 16)
    except (TypeError, ValueError):
        return False
    return pe[0] <= address < pe[1]

# Exclusive cost by object and function: cost lines count toward the current
# ones, except the line after "calls=", which is a call's inclusive cost. A
# name comes with its first mention, as "ob="/"cob=" or "fn="/"cfn=".
names = {"ob": {}, "fn": {}}
obj = fn = None
total, skip = 0, False
for line in open(sys.argv[1]):
    key = line.split("=", 1)[0]
    if key in ("ob", "cob", "fn", "cfn"):
        kind = key[-2:]
        ref, _, name = line.split("=", 1)[1].strip().partition(" ")
        if name:
            names[kind][ref] = name
        if key == "ob":
            obj = names["ob"].get(ref, ref)
        elif key == "fn":
            fn = names["fn"].get(ref, ref)
    elif line.startswith("calls="):
        skip = True
    elif line[:1].isdigit() or line[:1] in "+-*":
        if skip:
            skip = False
            continue
        parts = line.split()
        if len(parts) > 1 and ours(obj, fn):
            total += int(parts[1])
print(total)
EOF
}

if command -v valgrind >/dev/null; then
  # 4,026 + 1,668 bytes in eight-byte words, each a load and a store; each of
  # the 46 comparisons two loads, a compare and a branch.
  floor=$(( ((4026 + 7) / 8 + (1668 + 7) / 8) * 2 + 46 * 4 ))
  for name in host efi; do
    image=$(image_of "$build" "$name")
    [[ -f $image ]] || continue
    none=$(driver_instructions "$image" 1)
    ten=$(driver_instructions "$image" 11)
    per_boot=$(( (ten - none) / 10 ))
    printf "Driver's own instructions on a quiet boot (%s image): %d; floor %d; ratio %.2f\n" \
      "$name" "$per_boot" "$floor" "$(echo "$per_boot / $floor" | bc -l)"
  done
fi

# Every instruction of dxesim per quiet boot (callgrind's total of 11 boots
# less that of 1), for both images: the model's share of a boot. The shipped
# image runs under valgrind since its privileged instructions reach the
# model through trap gates, not signals.
process_instructions() {
  local image=$1 boots=$2
  callgrind_boots "$work/total.out" "$image" "$boots" --trace "$work/trace.jsonl"
  sed -n 's/^summary: *//p' "$work/total.out"
}
if command -v valgrind >/dev/null; then
  for name in host efi; do
    for which in baseline now; do
      dir=$build
      [[ $which == baseline ]] && dir=$baseline/build
      image=$(image_of "$dir" "$name")
      [[ -f $image && -x $(dxesim_of "$dir") ]] || continue
      dxesim=$(dxesim_of "$dir")
      one=$(process_instructions "$image" 1)
      eleven=$(process_instructions "$image" 11)
      printf 'dxesim instructions per quiet boot with the trace (%s image, %s): %d\n' "$name" "$which" \
        $(( (eleven - one) / 10 ))
      unset dxesim
    done
  done
fi
