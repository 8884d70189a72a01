#!/usr/bin/env python3
"""gdb on dxesim when the driver crashes: an image with a fault planted in
PmRegisterCallBack, booted under `dxesim debug --batch`, stops where the
fault is, on the faulting source line, and the run then ends as it does
without gdb.

Usage: CrashSessionTest.py DXESIM IMAGE PLANTED_SOURCE [GDB]

Exits 77 (CTest: skipped), saying why, when gdb is not installed.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from GdbSession import WHERE, gdb_from, line_of, main_unless_no_gdb, run_debugged, stops, write_store

DXESIM, IMAGE, PLANTED_SOURCE = sys.argv[1:4]
GDB = gdb_from(sys.argv[4] if len(sys.argv) > 4 else None)
del sys.argv[1:]


def status_of(returncode):
    """A subprocess's status as a shell reports it: 128 + N for signal N."""
    return returncode if returncode >= 0 else 128 - returncode


class PlantedCrash(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="debug-crash-")
        # A store whose mirror is in step: one quiet boot, which runs PmRegisterCallBack.
        store = os.path.join(cls.scratch, "store.json")
        write_store(store)
        cls.debugged = run_debugged(DXESIM, GDB, ["run", WHERE, "info locals", "continue"], cls.scratch,
                                    ["boot", "--store", store, "--driver", IMAGE])
        write_store(store)
        cls.plain = subprocess.run([DXESIM, "boot", "--store", store, "--driver", IMAGE], capture_output=True,
                                   text=True, timeout=120, check=False)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def context(self):
        return f"\n--- stdout\n{self.debugged.stdout}\n--- stderr\n{self.debugged.stderr}"

    def test_stops_on_the_faulting_source_line(self):
        found = stops(self.debugged.stdout)
        self.assertEqual(len(found), 1, self.context())
        function, file, line = found[0]
        self.assertEqual(function, "PmRegisterCallBack", self.context())
        self.assertEqual(os.path.basename(file), os.path.basename(PLANTED_SOURCE))
        self.assertEqual(line, planted_line())
        self.assertRegex(self.debugged.stdout,
                         rf"dxesim: the driver crashed: SIGSEGV at 0x[0-9a-f]+ in PmRegisterCallBack at "
                         rf"\S+PlantedCrash\.cpp:{planted_line()}")

    def test_the_run_then_ends_as_it_does_without_gdb(self):
        self.assertNotEqual(self.plain.returncode, 0, self.plain.stderr)
        self.assertEqual(self.debugged.returncode, status_of(self.plain.returncode), self.context())


def planted_line():
    return line_of(PLANTED_SOURCE, "the planted fault")


if __name__ == "__main__":
    main_unless_no_gdb(GDB, unittest)
