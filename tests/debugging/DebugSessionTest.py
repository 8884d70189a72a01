#!/usr/bin/env python3
"""gdb on dxesim: a two-boot mirror cycle of the driver image, debugged in
batch mode through `dxesim debug`.

Usage: DebugSessionTest.py DXESIM IMAGE SOURCE_DIR [GDB]

Exits 77 (CTest: skipped), saying why, when gdb is not installed.
"""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from GdbSession import MIRROR_SIZE, SETUP_SIZE, WHERE, gdb_from, line_of, main_unless_no_gdb, read_trace, \
    run_debugged, stops, write_store

DXESIM, IMAGE, SOURCE_DIR = sys.argv[1:4]
GDB = gdb_from(sys.argv[4] if len(sys.argv) > 4 else None)
del sys.argv[1:]

# A mirrored field: Setup byte 0xF89 is mirrored at KivSetupSSP byte 0x023.
SETUP_FIELD, MIRROR_FIELD = 0xF89, 0x023
SYNC_SOURCE = os.path.join(SOURCE_DIR, "setup_mirror", "SyncSetupMirror.cpp")

SEED = int(os.environ.get("DEBUG_SESSION_SEED", "20"))


def out_of_step_store(path, value):
    """Setup's field holds `value`, the mirror's still 0: boot 1 brings it in
    step and resets, boot 2 is quiet."""
    setup = bytearray(SETUP_SIZE)
    setup[SETUP_FIELD] = value
    write_store(path, setup, bytes(MIRROR_SIZE))


def closing_brace(path, first):
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    for number in range(first, len(lines)):
        if lines[number].startswith("}"):
            return number + 1
    raise AssertionError(f"no end of the function at {path}:{first}")


def next_to(line):
    """`next` in the selected function until it reaches `line` (at most 200 steps)."""
    return ("python\n"
            "import gdb\n"
            "for _ in range(200):\n"
            f"    if gdb.selected_frame().find_sal().line == {line}: break\n"
            "    gdb.execute('next', to_string=True)\n"
            "end")


def finish_to(function):
    """`finish` until the selected frame is `function`'s (at most 10 frames)."""
    return ("python\n"
            "import gdb\n"
            "for _ in range(10):\n"
            f"    if (gdb.selected_frame().name() or '').startswith('{function}'): break\n"
            "    gdb.execute('finish', to_string=True)\n"
            "end")


def run_session(commands, scratch, store_value):
    store = os.path.join(scratch, "store.json")
    trace = os.path.join(scratch, "trace.jsonl")
    out_of_step_store(store, store_value)
    result = run_debugged(DXESIM, GDB, commands, scratch,
                          ["boot", "--store", store, "--until-quiet", "--max-boots", "3", "--driver", IMAGE,
                           "--trace", trace])
    return result, read_trace(trace)


class MirrorCycle(unittest.TestCase):
    """break SyncSetupMirror in both boots of the cycle, next through it,
    print the mirror's field and compare it with the trace."""

    @classmethod
    def setUpClass(cls):
        cls.first = line_of(SYNC_SOURCE, "EFI_STATUS SyncSetupMirror(")
        cls.last = closing_brace(SYNC_SOURCE, cls.first)
        # Reached in every boot, after the mirror has been brought in step.
        cls.after_sync = line_of(SYNC_SOURCE, "(void)ArmTriggerCallBack(PmRegisterCallBack);", cls.first)
        cls.value = random.Random(SEED).randrange(1, 256)
        commands = [
            "break SyncSetupMirror",
            "run",
            WHERE, "dxesim boot",
            "next", WHERE, "next", WHERE, "next", WHERE,
            next_to(cls.after_sync), WHERE,
            f"print/x Mirror.Bytes[{MIRROR_FIELD:#x}]",
            "continue", WHERE, "dxesim boot", "dxesim trace 2", "dxesim ports", "dxesim msrs",
            "break dxesim::Firmware::GetVariable",
            "continue",
            "bt",
            "delete 2",
            finish_to("SyncSetupMirror"),
            next_to(cls.after_sync), WHERE,
            f"print/x Mirror.Bytes[{MIRROR_FIELD:#x}]",
            "continue",
        ]
        cls.scratch = tempfile.mkdtemp(prefix="debug-session-")
        cls.result, cls.records = run_session(commands, cls.scratch, cls.value)
        cls.output = cls.result.stdout
        cls.stops = stops(cls.output)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def context(self):
        return f"\n--- stdout\n{self.output}\n--- stderr\n{self.result.stderr}"

    def test_ends_with_dxesim_exit_status_of_a_quiet_boot(self):
        self.assertEqual(self.result.returncode, 0, self.context())
        ends = [(r["boot"], r["reason"]) for r in self.records if r["kind"] == "boot_end"]
        self.assertEqual(ends, [(1, "reset"), (2, "completed")], self.context())

    def test_breaks_in_the_mirror_routine_in_both_boots(self):
        entries = [s for s in self.stops if s[2] <= self.first + 8]
        self.assertGreaterEqual(len(self.stops), 7, self.context())
        boot_one, boot_two = self.stops[0], self.stops[5]
        for name, file, line in (boot_one, boot_two):
            self.assertTrue(name.startswith("SyncSetupMirror"), self.context())
            self.assertTrue(file.endswith("setup_mirror/SyncSetupMirror.cpp"), self.context())
            self.assertTrue(self.first <= line <= self.last, (line, self.first, self.last))
        self.assertEqual(boot_one[2], boot_two[2])
        self.assertTrue(entries)
        self.assertEqual(re.findall(r"^boot (\d+)$", self.output, re.M), ["1", "2"], self.context())

    def test_next_steps_through_the_routine_line_by_line(self):
        lines = [s[2] for s in self.stops[:4]]
        for name, file, line in self.stops[1:4]:
            self.assertTrue(file.endswith("SyncSetupMirror.cpp"), self.context())
            self.assertTrue(self.first <= line <= self.last, self.context())
        self.assertGreater(len(set(lines)), 2, lines)

    def test_the_printed_field_is_what_the_trace_shows(self):
        printed = [int(v, 16) for v in re.findall(r"^\$\d+ = (0x[0-9a-f]+)$", self.output, re.M)]
        self.assertEqual(len(printed), 2, self.context())
        writes = [r for r in self.records if r["kind"] == "variable_write" and r["name"] == "KivSetupSSP"]
        # Boot 1 wrote the mirror in step; boot 2 read it back and wrote nothing.
        self.assertEqual({r["boot"] for r in writes}, {1}, writes)
        written = bytes.fromhex(writes[-1]["data"])
        self.assertEqual(printed, [written[MIRROR_FIELD], written[MIRROR_FIELD]])
        self.assertEqual(printed[0], self.value)
        self.assertTrue(all(s[2] == self.after_sync for s in (self.stops[4], self.stops[6])), self.context())

    def test_bt_runs_from_the_model_through_the_driver_back_into_the_model(self):
        names = re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(.+?) \(", self.output, re.M)
        # The driver's reader may leave its frame to its helper by a tail call.
        reader = ("ReadSetupRecord", "(anonymous namespace)::ReadWholeVariable")
        order = ["dxesim::Firmware::GetVariable", "dxesim::(anonymous namespace)::TGetVariable", reader, "SyncSetupMirror",
                 "_ModuleEntryPoint", "dxesim::DriverImage::Entry", "main"]
        at = 0
        for wanted in order:
            found = next((i for i in range(at, len(names)) if names[i].startswith(wanted)), None)
            self.assertIsNotNone(found, f"{wanted} after frame {at} in {names}{self.context()}")
            at = found + 1

    def test_model_commands_answer_for_the_running_boot(self):
        self.assertRegex(self.output, r"(?m)^0xcf9\s+reset control")
        self.assertRegex(self.output, r"(?m)^0x3f8-0x3ff\s+serial port, UART")
        self.assertRegex(self.output, r"(?m)^0xc0010058\s+0xe0000001\s+MMIO configuration base")
        traced = [json.loads(line) for line in self.output.splitlines() if line.startswith('{"boot":2')]
        self.assertEqual(len(traced), 2, self.context())
        self.assertTrue(all(r["boot"] == 2 for r in traced))


@unittest.skipUnless(IMAGE.endswith(".efi"), "the host image has no trapped instructions")
class BreakpointOnATrappedInstruction(unittest.TestCase):
    """A breakpoint on the OUT of IoWrite8 itself, and a stepi over it: the
    trap handler still performs every access, and the boots end as they do
    without gdb."""

    def test_the_port_accesses_are_those_of_a_run_without_gdb(self):
        value = random.Random(SEED + 1).randrange(1, 256)
        commands = [
            "break PmRegisterCallBack",
            "run",
            "break IoWrite8",
            "continue",
            "python\n"
            "import gdb\n"
            "for _ in range(10):\n"
            "    if 'out' in gdb.execute('x/i $pc', to_string=True): break\n"
            "    gdb.execute('stepi', to_string=True)\n"
            "end",
            "x/i $pc",
            "delete",
            "break *$pc",
            "stepi",
            "continue",
            "delete",
            "continue",
        ]
        with tempfile.TemporaryDirectory(prefix="debug-trapped-") as scratch:
            result, records = run_session(commands, scratch, value)
            plain = os.path.join(scratch, "plain")
            os.mkdir(plain)
            out_of_step_store(os.path.join(plain, "store.json"), value)
            subprocess.run([DXESIM, "boot", "--store", os.path.join(plain, "store.json"), "--until-quiet",
                            "--max-boots", "3", "--driver", IMAGE, "--trace", os.path.join(plain, "trace.jsonl")],
                           capture_output=True, check=True, timeout=120)
            expected = read_trace(os.path.join(plain, "trace.jsonl"))
        context = f"\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
        self.assertEqual(result.returncode, 0, context)
        self.assertRegex(result.stdout, r"=> 0x[0-9a-f]+ <IoWrite8[^>]*>:\s+out ", context)

        def ports(trace):
            return [(r["boot"], r["dir"], r["port"], r["value"]) for r in trace if r["kind"] == "io"]

        self.assertTrue(ports(expected))
        self.assertEqual(ports(records), ports(expected), context)


if __name__ == "__main__":
    main_unless_no_gdb(GDB, unittest)
