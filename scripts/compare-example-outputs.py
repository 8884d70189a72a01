#!/usr/bin/env python3
"""Compares two folders that scripts/example-outputs.sh wrote, before and
after a change, example by example and image by image: the exit status and
the store byte for byte, the trace and the readable log after the same
normalisation the differential tests make (docs/trace.md, "Both images"):
the image's path becomes its file name, and every host address (interfaces,
pool buffers, contexts, the HOB list, the debugger's text address, pointers
that travel as PCD values, a notify function without a name) becomes "@N",
N counting the distinct addresses of a boot in the order they first appear;
in the log each such address is named as in the trace. Prints a unified diff
of each file that differs and exits 1 when any does.

    scripts/compare-example-outputs.py BEFORE AFTER
"""
import difflib
import json
import os
import sys

ANYWHERE = {"interface", "buffer", "context", "notify", "private_data", "table", "this"}


def is_address(record, key):
    if key in ANYWHERE:
        return True
    if key == "address":
        return record["kind"] in ("hob_list", "debugger_signal", "debugger_print")
    return key == "value" and record["kind"] == "pcd"


def normalised(folder):
    """The trace's lines and the log's lines, normalised."""
    names = {}  # boot -> {raw address: @N}
    lines = []
    images = set()
    with open(os.path.join(folder, "trace.jsonl")) as trace:
        for text in trace:
            record = json.loads(text)
            boot = names.setdefault(record["boot"], {})
            for key, value in record.items():
                if record["kind"] == "boot_start" and key == "image":
                    images.add(value)
                    record[key] = os.path.basename(value)
                elif is_address(record, key) and isinstance(value, str) and value.startswith("0x") and value != "0x0":
                    record[key] = boot.setdefault(value, "@%d" % (len(boot) + 1))
            lines.append(json.dumps(record))
    with open(os.path.join(folder, "log.txt")) as log:
        text = log.read()
    for image in images:
        text = text.replace(image, os.path.basename(image))
    # Longest first, so that no address is replaced inside a longer one.
    every = {raw: name for boot in names.values() for raw, name in boot.items()}
    for raw in sorted(every, key=len, reverse=True):
        text = text.replace(raw, every[raw])
    return lines, text.splitlines()


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    before, after = sys.argv[1], sys.argv[2]
    differs = False
    runs = sorted({os.path.join(example, image)
                   for root in (before, after) for example in os.listdir(root)
                   for image in os.listdir(os.path.join(root, example))})
    for run in runs:
        a, b = os.path.join(before, run), os.path.join(after, run)
        if not (os.path.isdir(a) and os.path.isdir(b)):
            print("%s: only in %s" % (run, before if os.path.isdir(a) else after))
            differs = True
            continue
        pairs = []
        for name in ("status", "store.json"):
            with open(os.path.join(a, name)) as x, open(os.path.join(b, name)) as y:
                pairs.append((name, x.read().splitlines(), y.read().splitlines()))
        (trace_a, log_a), (trace_b, log_b) = normalised(a), normalised(b)
        pairs += [("trace.jsonl", trace_a, trace_b), ("log.txt", log_a, log_b)]
        for name, x, y in pairs:
            if x != y:
                differs = True
                sys.stdout.writelines(line + "\n" for line in difflib.unified_diff(
                    x, y, os.path.join(before, run, name), os.path.join(after, run, name), lineterm="", n=1))
    return 1 if differs else 0


if __name__ == "__main__":
    sys.exit(main())
