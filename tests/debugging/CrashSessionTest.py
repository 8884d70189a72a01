#!/usr/bin/env python3
"""gdb on dxesim when the driver crashes: an image with a fault planted in
PmRegisterCallBack, booted under `dxesim debug --batch`, stops where the
fault is, on the faulting source line, and the run then ends as it does
without gdb.

Usage: CrashSessionTest.py DXESIM IMAGE PLANTED_SOURCE [GDB]

Exits 77 (CTest: skipped), saying why, when gdb is not installed.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

DXESIM, IMAGE, PLANTED_SOURCE = sys.argv[1:4]
GDB = (sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None) or shutil.which("gdb")
del sys.argv[1:]

SKIP = 77
SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
MIRROR_GUID = "3A997502-647A-4C82-998E-52EF9486A247"
WHERE = ('python import gdb; f = gdb.selected_frame(); s = f.find_sal(); '
         'print(f"@@stop {f.name()} {s.symtab.filename if s.symtab else None}:{s.line}")')


def planted_line():
    with open(PLANTED_SOURCE, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            if "the planted fault" in line:
                return number
    raise AssertionError("no planted fault in " + PLANTED_SOURCE)


def in_step_store(path):
    """A store whose mirror is in step: one quiet boot, which runs PmRegisterCallBack."""
    store = {"variables": [
        {"name": "Setup", "guid": SETUP_GUID, "attributes": 7, "data": bytes(4026).hex()},
        {"name": "KivSetupSSP", "guid": MIRROR_GUID, "attributes": 7, "data": bytes(1668).hex()},
    ]}
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(store, handle)


def status_of(returncode):
    """A subprocess's status as a shell reports it: 128 + N for signal N."""
    return returncode if returncode >= 0 else 128 - returncode


class PlantedCrash(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="debug-crash-")
        store = os.path.join(cls.scratch, "store.json")
        script = os.path.join(cls.scratch, "crash.gdb")
        with open(script, "w", encoding="utf-8") as handle:
            handle.write("\n".join(["run", WHERE, "info locals", "continue"]) + "\n")
        in_step_store(store)
        cls.debugged = subprocess.run([DXESIM, "debug", "--batch", "--gdb", GDB, "-x", script, "boot", "--store",
                                       store, "--driver", IMAGE], capture_output=True, text=True, timeout=600,
                                      check=False)
        in_step_store(store)
        cls.plain = subprocess.run([DXESIM, "boot", "--store", store, "--driver", IMAGE], capture_output=True,
                                   text=True, timeout=120, check=False)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def context(self):
        return f"\n--- stdout\n{self.debugged.stdout}\n--- stderr\n{self.debugged.stderr}"

    def test_stops_on_the_faulting_source_line(self):
        stops = re.findall(r"^@@stop (\S+) (\S+):(\d+)$", self.debugged.stdout, re.M)
        self.assertEqual(len(stops), 1, self.context())
        function, file, line = stops[0]
        self.assertEqual(function, "PmRegisterCallBack", self.context())
        self.assertEqual(os.path.basename(file), os.path.basename(PLANTED_SOURCE))
        self.assertEqual(int(line), planted_line())
        self.assertRegex(self.debugged.stdout,
                         rf"dxesim: the driver crashed: SIGSEGV at 0x[0-9a-f]+ in PmRegisterCallBack at "
                         rf"\S+PlantedCrash\.cpp:{planted_line()}")

    def test_the_run_then_ends_as_it_does_without_gdb(self):
        self.assertNotEqual(self.plain.returncode, 0, self.plain.stderr)
        self.assertEqual(self.debugged.returncode, status_of(self.plain.returncode), self.context())


if __name__ == "__main__":
    if GDB is None:
        print("skipped: gdb is not installed (scripts/install-deps.sh installs it)")
        sys.exit(SKIP)
    unittest.main(verbosity=2)
