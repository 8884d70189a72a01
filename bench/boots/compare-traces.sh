#!/usr/bin/env bash
# Writes, for one dxesim and its images, the trace of every example (its
# store, scenario and arguments) on both images, plus a run of 50 quiet boots,
# with --log and --timeline beside it, into OUT_DIR; host heap addresses
# (which differ from run to run) become @1, @2, ... in order of first
# appearance, so two builds' outputs compare byte for byte:
#   bench/boots/compare-traces.sh BUILD_DIR OUT_DIR
#   diff -r OUT_BEFORE OUT_AFTER
set -euo pipefail
build="$(cd "${1:?usage: compare-traces.sh BUILD_DIR OUT_DIR}" && pwd)"
out="${2:?usage: compare-traces.sh BUILD_DIR OUT_DIR}"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dxesim="$build/tools/dxesim/dxesim"
mkdir -p "$out"
work="$(mktemp -d /tmp/compare-traces-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Heap and stack addresses of the host process, numbered by first appearance
# within each boot (a trace line names its boot, a log line starts with it, a
# timeline's boot starts at its "boot" event), since a build that reuses
# memory differently places them elsewhere, and so are the addresses on the
# shipped image's stack that the debugger reads; the build directory becomes BUILD.
normalise() {
  python3 -c '
import re, sys
build = sys.argv[1]
seen = {}
def label(boot, address):
    return seen.setdefault((boot, address), "@%d" % (len(seen) + 1))
boot = ""
for line in sys.stdin:
    start = re.match(r"\{\"boot\":(\d+),|boot (\d+)|.*\"name\":\"boot (\d+): ", line)
    if start:
        boot = next(group for group in start.groups() if group)
    line = line.replace(build, "BUILD")
    line = re.sub(r"0x(?:5[5-6]|7f)[0-9a-f]{10}", lambda m: label(boot, m.group(0)), line)
    # The debugger reads text from the driver's stack, deeper or shallower as the model's frames are.
    sys.stdout.write(re.sub(r"(?<=\"address\":\")0xffff[0-9a-f]{4}(?=\")", lambda m: label(boot, m.group(0)), line))
' "$build"
}

for image in "$build/libSetupMirrorDriver.so" "$build/image/SetupMirrorDxe.efi"; do
  kind=host
  [[ $image == *.efi ]] && kind=efi
  for example in "$repo"/examples/*/; do
    name=$(basename "$example")
    [[ -f $example/expect.json ]] || continue
    store=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["store"])' "$example/expect.json")
    args=$(python3 -c 'import json,sys; print(" ".join(json.load(open(sys.argv[1]))["arguments"]))' "$example/expect.json")
    cp "$repo/examples/stores/$store.json" "$work/store.json"
    # shellcheck disable=SC2086
    setarch -R "$dxesim" --quiet boot --store "$work/store.json" --scenario "$example/scenario.json" \
      --trace "$work/trace.jsonl" --log "$work/log.txt" --timeline "$work/timeline.json" --driver "$image" $args \
      >/dev/null 2>&1 || true
    normalise <"$work/trace.jsonl" >"$out/$kind-$name.trace.jsonl"
    normalise <"$work/log.txt" >"$out/$kind-$name.log.txt"
    normalise <"$work/timeline.json" >"$out/$kind-$name.timeline.json"
  done
  cp "$repo/examples/stores/in-step.json" "$work/store.json"
  setarch -R "$dxesim" --quiet boot --store "$work/store.json" --trace "$work/trace.jsonl" --boots 50 \
    --timeline "$work/timeline.json" --driver "$image" >/dev/null 2>&1 || true
  normalise <"$work/trace.jsonl" >"$out/$kind-quiet-50.trace.jsonl"
  normalise <"$work/timeline.json" >"$out/$kind-quiet-50.timeline.json"
done
