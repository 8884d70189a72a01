#!/usr/bin/env bash
# A fuzz campaign on every local core: libFuzzer's fork mode with one worker
# per core (-fork=N), all sharing one corpus folder that grows as they find
# inputs (and that the next campaign starts from), on top of the seeds.
#   fuzz/campaign.sh <target> [seconds] [workers] [libFuzzer flags...]
# workers defaults to every core (nproc). The targets and FUZZ_BUILD_DIR are
# those of fuzz/run.sh; DXESIM_DRIVER names the shipped image for the
# whole-boot targets. At the end: inputs run, exec/s for all workers and per
# worker, and the corpus's size.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
target="${1:?a fuzz target}"; seconds="${2:-3600}"; workers="${3:-$(nproc)}"
shift $(( $# < 3 ? $# : 3 ))
build="${FUZZ_BUILD_DIR:-$(cd "$here/.." && pwd)/build-fuzz}"
# Where fuzz/run.sh keeps the corpus: the build without sanitizers (the
# shipped image's, or FUZZ_PLAIN=1) has its own folder.
if [[ "${FUZZ_PLAIN:-}" == 1 || ( -z "${FUZZ_PLAIN:-}" && "${DXESIM_DRIVER:-}" == *.efi ) ]]; then build="$build/plain"; fi
log="$build/campaign-$target.log"
mkdir -p "$build"
# fuzz/run.sh passes -fork=1 itself on long runs; the workers here replace it.
set +e
FUZZ_FORK="$workers" "$here/run.sh" "$target" "$seconds" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
# The fork mode's last progress line: "#<runs>: cov: ... time: <seconds>s job: ...".
last="$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)"
if [[ -n "$last" ]]; then
  runs="$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")"
  time="$(sed -nE 's/.* time: ([0-9]+)s.*/\1/p' <<<"$last")"
  rate=$(( runs / (time > 0 ? time : 1) ))
  echo "campaign $target: $workers workers, $runs inputs in $time s: $rate exec/s for all, $(( rate / workers )) exec/s per worker; corpus $(ls "$build/corpus/$target" | wc -l) inputs"
fi
exit "$status"
