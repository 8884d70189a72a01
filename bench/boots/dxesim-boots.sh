#!/usr/bin/env bash
# Quiet boots through dxesim itself, as a user runs them: `dxesim boot --boots N`
# on an in-step store with the trace written to a file, one process (one
# core), for both images. For each image: boots per second at N = 2,000 and N = 20,000, per
# processor second and per wall-clock second, and the peak memory of each run (flat in N when
# the two agree). Then the driver's
# own instructions on one quiet boot of each image (callgrind, the
# instructions of ten boots less those of none, so start-up is left out),
# against the floor: a word-wide copy of the two variables and the 46
# comparisons; and all of dxesim's instructions per quiet boot.
#   bench/boots/dxesim-boots.sh BUILD_DIR
set -euo pipefail

build="$(cd "${1:?usage: dxesim-boots.sh BUILD_DIR}" && pwd)"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dxesim="$build/tools/dxesim/dxesim"
host="$build/libSetupMirrorDriver.so"
efi="$build/image/SetupMirrorDxe.efi"
work="$(mktemp -d /tmp/dxesim-boots-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Wall seconds, processor seconds (user + system) and peak resident kilobytes
# of N quiet boots on IMAGE.
run() {
  local image=$1 boots=$2
  cp "$repo/examples/stores/in-step.json" "$work/store.json"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    "$dxesim" --quiet boot --store "$work/store.json" --trace "$work/trace.jsonl" --boots "$boots" --driver "$image"
  read -r wall user system kb <"$work/time"
  echo "$wall $(echo "$user + $system" | bc -l) $kb"
}

# Boots per second of N boots in S seconds (at least the clock's 10 ms).
rate() { echo "$1 / ($2 + ($2 < 0.01) * 0.01)" | bc -l; }

# On a shared machine the wall clock counts the time other processes had the
# core; boots per processor second (user + system time of dxesim) is the
# figure per core.
echo "Quiet boots through dxesim boot --boots N --trace FILE, one core ($(nproc) on this machine)"
printf '%-6s %8s %28s %28s\n' "" "" "N=2000" "N=20000"
printf '%-6s %8s %9s %9s %8s %9s %9s %8s\n' image "" "per core" "wall" "peak" "per core" "wall" "peak"
for name in host efi; do
  image=$host
  [[ $name == efi ]] && image=$efi
  if [[ ! -f $image ]]; then
    printf '%-6s not built\n' "$name"
    continue
  fi
  read -r small_wall small_cpu small_kb < <(run "$image" 2000)
  read -r large_wall large_cpu large_kb < <(run "$image" 20000)
  printf '%-6s %8s %7.0f/s %7.0f/s %5s KB %7.0f/s %7.0f/s %5s KB\n' "$name" "boots/s" \
    "$(rate 2000 "$small_cpu")" "$(rate 2000 "$small_wall")" "$small_kb" \
    "$(rate 20000 "$large_cpu")" "$(rate 20000 "$large_wall")" "$large_kb"
done

# N quiet boots of IMAGE under callgrind, the profile to OUT; further
# arguments go to dxesim boot.
callgrind_boots() {
  local out=$1 image=$2 boots=$3
  shift 3
  cp "$repo/examples/stores/in-step.json" "$work/store.json"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$dxesim" --quiet boot \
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
    image=$host
    [[ $name == efi ]] && image=$efi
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
    image=$host
    [[ $name == efi ]] && image=$efi
    [[ -f $image ]] || continue
    one=$(process_instructions "$image" 1)
    eleven=$(process_instructions "$image" 11)
    printf 'dxesim instructions per quiet boot with the trace (%s image): %d\n' "$name" $(( (eleven - one) / 10 ))
  done
fi
