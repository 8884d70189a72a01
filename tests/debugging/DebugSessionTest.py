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

DXESIM, IMAGE, SOURCE_DIR = sys.argv[1:4]
GDB = (sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None) or shutil.which("gdb")
del sys.argv[1:]

SKIP = 77
SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
MIRROR_GUID = "3A997502-647A-4C82-998E-52EF9486A247"
SETUP_SIZE, MIRROR_SIZE = 4026, 1668
# A mirrored field: Setup byte 0xF89 is mirrored at KivSetupSSP byte 0x023.
SETUP_FIELD, MIRROR_FIELD = 0xF89, 0x023
SYNC_SOURCE = os.path.join(SOURCE_DIR, "setup_mirror", "SyncSetupMirror.cpp")

SEED = int(os.environ.get("DEBUG_SESSION_SEED", "20"))


def out_of_step_store(path, value):
    """Setup's field holds `value`, the mirror's still 0: boot 1 brings it in
    step and resets, boot 2 is quiet."""
    setup = bytearray(SETUP_SIZE)
    setup[SETUP_FIELD] = value
    store = {"variables": [
        {"name": "Setup", "guid": SETUP_GUID, "attributes": 7, "data": setup.hex()},
        {"name": "KivSetupSSP", "guid": MIRROR_GUID, "attributes": 7, "data": bytes(MIRROR_SIZE).hex()},
    ]}
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(store, handle)


def source_lines(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read().splitlines()


def line_of(lines, text, after=0):
    """1-based number of the first line from `after` that contains `text`."""
    for number in range(after, len(lines)):
        if text in lines[number]:
            return number + 1
    raise AssertionError(f"{text!r} not in the source")


def function_extent(lines, signature):
    """First and last line of the function whose definition starts with `signature`."""
    first = line_of(lines, signature)
    for number in range(first, len(lines)):
        if lines[number].startswith("}"):
            return first, number + 1
    raise AssertionError(f"no end of {signature}")


# Prints where gdb stopped, as one line the test reads.
WHERE = ('python import gdb; f = gdb.selected_frame(); s = f.find_sal(); '
         'print(f"@@stop {f.name()} {s.symtab.filename if s.symtab else None}:{s.line}")')


def run_session(commands, scratch, store_value, extra_arguments=()):
    store = os.path.join(scratch, "store.json")
    trace = os.path.join(scratch, "trace.jsonl")
    script = os.path.join(scratch, "session.gdb")
    out_of_step_store(store, store_value)
    with open(script, "w", encoding="utf-8") as handle:
        handle.write("\n".join(commands) + "\n")
    argv = [DXESIM, "debug", "--batch", "--gdb", GDB, "-x", script, "boot", "--store", store,
            "--until-quiet", "--max-boots", "3", "--driver", IMAGE, "--trace", trace, *extra_arguments]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=600, check=False)
    records = []
    if os.path.exists(trace):
        with open(trace, encoding="utf-8") as handle:
            records = [json.loads(line) for line in handle if line.strip()]
    return result, records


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


def stops(output):
    return [(m.group(1), m.group(2), int(m.group(3))) for m in re.finditer(r"^@@stop (\S+) (\S+):(\d+)$", output, re.M)]


class MirrorCycle(unittest.TestCase):
    """break SyncSetupMirror in both boots of the cycle, next through it,
    print the mirror's field and compare it with the trace."""

    @classmethod
    def setUpClass(cls):
        lines = source_lines(SYNC_SOURCE)
        cls.first, cls.last = function_extent(lines, "EFI_STATUS SyncSetupMirror(")
        # Reached in every boot, after the mirror has been brought in step.
        cls.after_sync = line_of(lines, "(void)ArmTriggerCallBack(PmRegisterCallBack);", cls.first)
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
        order = ["dxesim::Firmware::GetVariable", "dxesim::(anonymous namespace)::TGetVariable", "ReadSetupRecord", "SyncSetupMirror",
                 "_ModuleEntryPoint", "dxesim::DriverImage::Entry", "main"]
        at = 0
        for wanted in order:
            found = next((i for i in range(at, len(names)) if names[i].startswith(wanted)), None)
            self.assertIsNotNone(found, f"{wanted} after frame {at} in {names}{self.context()}")
            at = found + 1

    def test_model_commands_answer_for_the_running_boot(self):
        self.assertRegex(self.output, r"(?m)^0xcf9\s+reset control")
        self.assertRegex(self.output, r"(?m)^0x3f8-0x3ff\s+raw UART, UART")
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
            with open(os.path.join(plain, "trace.jsonl"), encoding="utf-8") as handle:
                expected = [json.loads(line) for line in handle if line.strip()]
        context = f"\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
        self.assertEqual(result.returncode, 0, context)
        self.assertRegex(result.stdout, r"=> 0x[0-9a-f]+ <IoWrite8[^>]*>:\s+out ", context)

        def ports(trace):
            return [(r["boot"], r["dir"], r["port"], r["value"]) for r in trace if r["kind"] == "io"]

        self.assertTrue(ports(expected))
        self.assertEqual(ports(records), ports(expected), context)


if __name__ == "__main__":
    if GDB is None:
        print("skipped: gdb is not installed (scripts/install-deps.sh installs it)")
        sys.exit(SKIP)
    unittest.main(verbosity=2)
