#!/usr/bin/env python3
"""Mutation testing of the driver: applies each mutation of a hand-written
list (tests/mutation/mutations.toml) to a scratch copy of the sources, one at
a time, rebuilds the copy incrementally (host image, and whatever else
includes the changed file), runs the fast host suite and reports every
mutant the suite lets through.

Each mutation names a file and an exact snippet of it, and what replaces the
snippet. The whole list is checked before anything is built: a file that is
gone, or a snippet found not exactly once, stops the run with every such
problem listed; --check does only that, and runs as the ctest mutation_list,
so that `make test` notices a list gone stale. A mutation may carry
`survives`, the reason why no test can tell it apart (an equivalent mutant);
the run fails when an unexplained mutant survives, and also when an
explained one is killed (the explanation is then out of date).

Scratch copies live under --work (default build-mutation/), one per worker,
with their own build trees; a second run syncs only the files that changed
and rebuilds incrementally.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import tomllib

PARTS = ("core", "setup_mirror", "heap", "s3lib", "halt", "debug_print", "format")
# The fast host suite: everything but the sanitizer tree, the fuzz runs, the
# image and firmware tests (the scratch build makes no PE image) and the
# native arch/x64 tests, which do not load the driver; and the list's own
# check, which a planted mutation always fails.
SLOW_TESTS = r"^mutation_list$|sanitizer_suite|_fuzz_smoke$|^firmware\.|^image\.|x64_builds_for_image|^X64Native\."
CONFIGURE = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DSETUP_MIRROR_BUILD_IMAGE=OFF",
             "-DSETUP_MIRROR_BUILD_BENCH=OFF"]
REQUIRED_KEYS = ("id", "file", "kind", "find", "replace")
OPTIONAL_KEYS = ("survives",)


class MutationListError(Exception):
    pass


def load_mutations(list_path, source):
    """The mutations of the list, each checked against the sources."""
    with open(list_path, "rb") as file:
        try:
            data = tomllib.load(file)
        except tomllib.TOMLDecodeError as error:
            raise MutationListError(f"{list_path}: {error}") from None
    mutations = data.get("mutation", [])
    problems, seen = [], set()
    for index, mutation in enumerate(mutations, 1):
        where = f"{list_path}: mutation {index} ({mutation.get('id', 'no id')})"
        missing = [key for key in REQUIRED_KEYS if key not in mutation]
        unknown = [key for key in mutation if key not in REQUIRED_KEYS + OPTIONAL_KEYS]
        if missing or unknown:
            problems.append(f"{where}: missing {missing}, unknown {unknown}")
            continue
        if mutation["id"] in seen:
            problems.append(f"{where}: the id is used twice")
        seen.add(mutation["id"])
        part = mutation["file"].split("/")[0]
        if part not in PARTS:
            problems.append(f"{where}: {mutation['file']} is in no driver folder ({', '.join(PARTS)})")
        path = os.path.join(source, mutation["file"])
        if not os.path.isfile(path):
            problems.append(f"{where}: {mutation['file']} does not exist; point `file` at the file that now "
                            "does this job and re-aim `find` and `replace` there")
            continue
        with open(path) as file:
            text = file.read()
        count = text.count(mutation["find"])
        if count != 1:
            fix = ("the code was rewritten or moved: copy the lines that now do this job into `find` and plant "
                   "the same fault in them in `replace`" if count == 0 else
                   "take in neighbouring lines until `find` occurs once")
            problems.append(f"{where}: the snippet occurs {count} times in {mutation['file']}, not once; {fix}:\n"
                            + "".join(f"      | {line}\n" for line in mutation["find"].splitlines()))
        if mutation["find"] == mutation["replace"]:
            problems.append(f"{where}: the replacement equals the snippet")
        mutation["part"] = part
    if problems:
        raise MutationListError("\n".join(problems))
    return mutations


def source_files(source):
    """The working tree's files as git sees them (tracked and untracked, not ignored)."""
    listing = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, check=True).stdout
    return [name for name in listing.decode().split("\0") if name and os.path.isfile(os.path.join(source, name))]


def sync_copy(source, files, copy):
    """Brings the copy in step with the source, writing only files whose bytes
    differ, so that an incremental build rebuilds only what changed."""
    wanted = set(files)
    for name in files:
        origin, target = os.path.join(source, name), os.path.join(copy, name)
        with open(origin, "rb") as file:
            data = file.read()
        if os.path.exists(target):
            with open(target, "rb") as file:
                if file.read() == data:
                    continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as file:
            file.write(data)
        shutil.copymode(origin, target)
    for root, _, names in os.walk(copy):
        for name in names:
            relative = os.path.relpath(os.path.join(root, name), copy)
            if relative not in wanted:
                os.remove(os.path.join(root, name))


class Worker:
    """One scratch copy with its own build tree."""

    def __init__(self, work, number, jobs, test_timeout):
        self.directory = os.path.join(work, f"copy-{number}")
        self.source = os.path.join(self.directory, "src")
        self.build = os.path.join(self.directory, "build")
        self.jobs = jobs
        self.test_timeout = test_timeout
        self.log = os.path.join(self.directory, "last.log")

    def run(self, command, log):
        with open(log, "a") as output:
            output.write(f"$ {' '.join(command)}\n")
            output.flush()
            return subprocess.run(command, stdout=output, stderr=subprocess.STDOUT).returncode

    def prepare(self, source, files):
        os.makedirs(self.source, exist_ok=True)
        sync_copy(source, files, self.source)
        log = os.path.join(self.directory, "prepare.log")
        open(log, "w").close()
        if not os.path.exists(os.path.join(self.build, "CMakeCache.txt")):
            if self.run(["cmake", "-S", self.source, "-B", self.build] + CONFIGURE, log) != 0:
                return f"configure failed (see {log})"
        if self.run(["cmake", "--build", self.build, "-j", str(self.jobs)], log) != 0:
            return f"the unmutated copy does not build (see {log})"
        failed = self.test(log)
        if failed is not None:
            return f"the unmutated copy fails the fast suite: {failed} (see {log})"
        return None

    def test(self, log):
        """None when the fast suite passes, else the first failing tests."""
        failed_list = os.path.join(self.build, "Testing", "Temporary", "LastTestsFailed.log")
        if os.path.exists(failed_list):
            os.remove(failed_list)
        code = self.run(["ctest", "--test-dir", self.build, "-j", str(self.jobs), "--timeout", str(self.test_timeout),
                         "--stop-on-failure", "-E", SLOW_TESTS], log)
        if code == 0:
            return None
        names = []
        if os.path.exists(failed_list):
            with open(failed_list) as file:
                names = [line.strip().split(":", 1)[-1] for line in file if line.strip()]
        return ", ".join(names[:3]) + (f" and {len(names) - 3} more" if len(names) > 3 else "") or f"ctest {code}"

    def try_mutation(self, mutation):
        path = os.path.join(self.source, mutation["file"])
        with open(path) as file:
            original = file.read()
        log = os.path.join(self.directory, f"{mutation['id']}.log")
        open(log, "w").close()
        start = time.monotonic()
        try:
            with open(path, "w") as file:
                file.write(original.replace(mutation["find"], mutation["replace"], 1))
            if self.run(["cmake", "--build", self.build, "-j", str(self.jobs)], log) != 0:
                result, detail = "killed", "the build"
            else:
                failed = self.test(log)
                result, detail = ("survived", "") if failed is None else ("killed", failed)
        finally:
            with open(path, "w") as file:
                file.write(original)
        return {"result": result, "detail": detail, "seconds": time.monotonic() - start, "log": log}


def markdown_report(mutations, outcomes, wall, workers, jobs):
    killed = sum(1 for m in mutations if outcomes[m["id"]]["result"] == "killed")
    survivors = [m for m in mutations if outcomes[m["id"]]["result"] == "survived"]
    lines = [f"{len(mutations)} mutations, {killed} killed, {len(survivors)} survived "
             f"({sum(1 for m in survivors if 'survives' in m)} of them explained); "
             f"{wall / 60:.1f} min wall time with {workers} copies of {jobs} jobs each.", "",
             "| Part | Mutation | What it plants | Result | Caught by |", "|---|---|---|---|---|"]
    for part in PARTS:
        for mutation in (m for m in mutations if m["part"] == part):
            outcome = outcomes[mutation["id"]]
            result = outcome["result"]
            if result == "survived":
                result = "survived (explained below)" if "survives" in mutation else "**survived**"
            detail = outcome["detail"].replace("|", "\\|")
            lines.append(f"| {part} | `{mutation['id']}` | {mutation['kind']} | {result} | {detail} |")
    explained = [m for m in survivors if "survives" in m]
    if explained:
        lines += ["", "Survivors and why no test can catch them:", ""]
        lines += [f"- `{m['id']}`: {m['survives']}" for m in explained]
    return "\n".join(lines) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(here)), help="the repository")
    parser.add_argument("--list", default=os.path.join(here, "mutations.toml"), help="the mutation list")
    parser.add_argument("--work", default=None, help="scratch copies and report (default SOURCE/build-mutation)")
    parser.add_argument("--workers", type=int, default=3, help="scratch copies run side by side (default 3)")
    parser.add_argument("--jobs", type=int, default=2, help="build and test jobs per copy (default 2)")
    parser.add_argument("--only", help="run only the mutations whose id matches this regular expression")
    parser.add_argument("--check", action="store_true", help="only check the list against the sources")
    parser.add_argument("--test-timeout", type=int, default=120, help="seconds per test (default 120)")
    arguments = parser.parse_args()
    source = os.path.abspath(arguments.source)
    work = os.path.abspath(arguments.work or os.path.join(source, "build-mutation"))

    try:
        mutations = load_mutations(arguments.list, source)
    except MutationListError as error:
        print(f"mutation list out of step with the sources:\n{error}\n"
              "Keep each entry's id and kind, and keep a `survives` reason true (docs/testing.md).", file=sys.stderr)
        return 2
    if arguments.only:
        mutations = [m for m in mutations if re.search(arguments.only, m["id"])]
    counts = ", ".join(f"{part} {sum(1 for m in mutations if m['part'] == part)}" for part in PARTS)
    print(f"{len(mutations)} mutations ({counts}); every snippet found exactly once")
    if arguments.check or not mutations:
        return 0

    start = time.monotonic()
    files = source_files(source)
    workers = [Worker(work, number, arguments.jobs, arguments.test_timeout)
               for number in range(1, min(arguments.workers, len(mutations)) + 1)]
    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        problems = [p for p in pool.map(lambda w: w.prepare(source, files), workers) if p]
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print(f"{len(workers)} scratch copies built and green in {time.monotonic() - start:.0f} s")

    pending = list(mutations)
    lock = threading.Lock()
    outcomes = {}

    def drain(worker):
        while True:
            with lock:
                if not pending:
                    return
                mutation = pending.pop(0)
            outcome = worker.try_mutation(mutation)
            with lock:
                outcomes[mutation["id"]] = outcome
                mark = {"killed": "killed  ", "survived": "SURVIVED"}[outcome["result"]]
                print(f"[{len(outcomes):3}/{len(mutations)}] {mark} {mutation['id']} ({outcome['seconds']:.0f} s)"
                      + (f": {outcome['detail']}" if outcome["detail"] else ""), flush=True)

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(drain, workers))
    wall = time.monotonic() - start

    report = markdown_report(mutations, outcomes, wall, len(workers), arguments.jobs)
    report_path = os.path.join(work, "report.md")
    with open(report_path, "w") as file:
        file.write(report)
    print(f"\n{report}\nreport written to {report_path}")

    unexplained = [m["id"] for m in mutations if outcomes[m["id"]]["result"] == "survived" and "survives" not in m]
    stale = [m["id"] for m in mutations if outcomes[m["id"]]["result"] == "killed" and "survives" in m]
    if unexplained:
        print(f"unexplained survivors: {', '.join(unexplained)}", file=sys.stderr)
    if stale:
        print(f"killed although explained as survivors (update the list): {', '.join(stale)}", file=sys.stderr)
    return 1 if unexplained or stale else 0


if __name__ == "__main__":
    sys.exit(main())
