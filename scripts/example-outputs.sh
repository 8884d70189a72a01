#!/bin/sh
# Runs every example of examples/ on both images, the host object and the
# shipped SetupMirrorDxe.efi, and keeps what each run wrote: the trace, the
# readable log, the store and the exit status, one folder per example and
# image. Two such folders, made before and after a change, are compared with
# `diff -r`: a change that means to keep the model's behaviour leaves them
# byte-identical. Each run is made with address-space randomisation off, so
# that the addresses in the traces are the same from run to run as well.
#
#   scripts/example-outputs.sh BUILD_DIR OUT_DIR
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
out=$2
if [ -e "$out" ]; then
  echo "$0: $out exists; name a new folder" >&2
  exit 2
fi
examples=$(cd "$(dirname "$0")/../examples" && pwd)
dxesim=$build/tools/dxesim/dxesim
mkdir -p "$out"
# Every run in the same folder, so that the stack holds the same strings.
work=/tmp/example-outputs.run
for example in "$examples"/*/; do
  name=$(basename "$example")
  [ -f "$example/expect.json" ] || continue
  store=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["store"])' "$example/expect.json")
  arguments=$(python3 -c 'import json,sys; print(" ".join(json.load(open(sys.argv[1]))["arguments"]))' "$example/expect.json")
  for image in host efi; do
    rm -rf "$work" && mkdir "$work"
    cp "$examples/stores/$store.json" "$work/store.json"
    driver=
    [ "$image" = efi ] && driver="--driver $build/image/SetupMirrorDxe.efi"
    status=0
    # shellcheck disable=SC2086
    (cd "$work" && setarch "$(uname -m)" -R "$dxesim" boot --store store.json --scenario "$example/scenario.json" \
      --trace trace.jsonl --log log.txt $driver $arguments >/dev/null 2>&1) || status=$?
    echo "$status" >"$work/status"
    mkdir -p "$out/$name"
    mv "$work" "$out/$name/$image"
  done
done
