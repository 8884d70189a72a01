"""What the debugging tests share: the stores they boot, the gdb command
that reports where gdb stopped, and the run of `dxesim debug --batch`.

Each test script takes DXESIM IMAGE ... [GDB] and exits 77 (CTest: skipped),
saying why, when gdb is not installed.
"""

import json
import os
import re
import shutil
import subprocess
import sys

SKIP = 77
SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
MIRROR_GUID = "3A997502-647A-4C82-998E-52EF9486A247"
SETUP_SIZE, MIRROR_SIZE = 4026, 1668

# Prints where gdb stopped, as one line a test reads.
WHERE = ('python import gdb; f = gdb.selected_frame(); s = f.find_sal(); '
         'print(f"@@stop {f.name()} {s.symtab.filename if s.symtab else None}:{s.line}")')


def gdb_from(argument):
    """The gdb a test runs: the one CMake found, else gdb on the PATH, else None."""
    return argument or shutil.which("gdb")


def write_store(path, setup=None, mirror=None):
    """Setup and KivSetupSSP with the given bytes (zeros where none are given)."""
    store = {"variables": [
        {"name": "Setup", "guid": SETUP_GUID, "attributes": 7, "data": bytes(setup or SETUP_SIZE).hex()},
        {"name": "KivSetupSSP", "guid": MIRROR_GUID, "attributes": 7, "data": bytes(mirror or MIRROR_SIZE).hex()},
    ]}
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(store, handle)


def run_debugged(dxesim, gdb, commands, scratch, dxesim_arguments):
    """`dxesim debug --batch` with `commands` as its command file."""
    script = os.path.join(scratch, "session.gdb")
    with open(script, "w", encoding="utf-8") as handle:
        handle.write("\n".join(commands) + "\n")
    argv = [dxesim, "debug", "--batch", "--gdb", gdb, "-x", script, *dxesim_arguments]
    return subprocess.run(argv, capture_output=True, text=True, timeout=600, check=False)


def read_trace(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as handle:
        return [json.loads(line) for line in handle if line.strip()]


def stops(output):
    """(function, file, line) of every WHERE in the output."""
    return [(m.group(1), m.group(2), int(m.group(3))) for m in re.finditer(r"^@@stop (\S+) (\S+):(\d+)$", output, re.M)]


def line_of(path, text, after=0):
    """1-based number of the first line of `path` from `after` that contains `text`."""
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    for number in range(after, len(lines)):
        if text in lines[number]:
            return number + 1
    raise AssertionError(f"{text!r} not in {path}")


def main_unless_no_gdb(gdb, unittest):
    if gdb is None:
        print("skipped: gdb is not installed (scripts/install-deps.sh installs it)")
        sys.exit(SKIP)
    unittest.main(verbosity=2)
