#!/usr/bin/env python3
"""The debug image against the shipped image, and the comparison itself
against damaged copies.

Usage: DebugImageTest.py COMPARE.py SHIPPED.efi DEBUG.efi SHIPPED.map [GDB]
"""

import importlib.util
import re
import shutil
import struct
import subprocess
import sys
import unittest

COMPARE_PATH, SHIPPED_PATH, DEBUG_PATH, MAP_PATH = sys.argv[1:5]
GDB = sys.argv[5] if len(sys.argv) > 5 and sys.argv[5] else shutil.which("gdb")
del sys.argv[1:]

compare_source = importlib.util.spec_from_file_location("CompareDebugImage", COMPARE_PATH)
comparison = importlib.util.module_from_spec(compare_source)
compare_source.loader.exec_module(comparison)

with open(SHIPPED_PATH, "rb") as handle:
    SHIPPED = handle.read()
with open(DEBUG_PATH, "rb") as handle:
    DEBUG = handle.read()
with open(MAP_PATH, encoding="utf-8") as handle:
    MAP = handle.read()

PE = struct.unpack_from("<I", DEBUG, 0x3C)[0]
OPTIONAL = PE + 24
SECTION_TABLE = OPTIONAL + struct.unpack_from("<H", DEBUG, PE + 20)[0]


def section_header(image, name):
    """File offset of the header of section `name` (resolving long names)."""
    parsed = comparison.Image(image, "image")
    index = [s.name for s in parsed.sections].index(name)
    return SECTION_TABLE + 40 * index


def raw_offset(image, name):
    return struct.unpack_from("<I", image, section_header(image, name) + 20)[0]


def patched(image, offset, fmt, *values):
    copy = bytearray(image)
    struct.pack_into(fmt, copy, offset, *values)
    return bytes(copy)


def flipped(image, offset):
    copy = bytearray(image)
    copy[offset] ^= 0x5A
    return bytes(copy)


def outcome(shipped, debug):
    try:
        return comparison.compare(shipped, debug)
    except comparison.Malformed as error:
        return [str(error)]


def map_address(symbol):
    """Rva+Base of a symbol in the shipped map (an undecorated C name or the
    start of a decorated C++ one)."""
    for line in MAP.splitlines():
        fields = line.split()
        if len(fields) >= 3 and (fields[1] == symbol or fields[1].startswith(f"?{symbol}@@")):
            return int(fields[2], 16)
    raise AssertionError(f"{symbol} is not in the map")


class BuiltPair(unittest.TestCase):
    def test_debug_image_is_the_shipped_image_with_dwarf(self):
        self.assertEqual(comparison.compare(SHIPPED, DEBUG), [])

    def test_shipped_image_carries_no_dwarf(self):
        names = [s.name for s in comparison.Image(SHIPPED, "shipped").sections]
        self.assertEqual(sorted(names), [".data", ".rdata", ".reloc", ".text"])

    # The DWARF places the driver's functions where the shipped map does.
    @unittest.skipIf(GDB is None, "gdb is not installed")
    def test_gdb_reads_the_functions_at_their_shipped_addresses(self):
        for function, source in (("SyncSetupMirror", "setup_mirror/SyncSetupMirror.cpp"),
                                 ("_ModuleEntryPoint", "core/DriverEntry.cpp"),
                                 ("ImportHeapHobs", "heap/HeapImport.cpp")):
            with self.subTest(function):
                result = subprocess.run([GDB, "-nx", "-batch", "-ex", f"info line {function}", DEBUG_PATH],
                                        capture_output=True, text=True, timeout=60, check=False)
                match = re.search(r'Line (\d+) of "([^"]+)" starts at address (0x[0-9a-f]+)', result.stdout)
                self.assertIsNotNone(match, result.stdout + result.stderr)
                self.assertTrue(match.group(2).endswith(source), match.group(2))
                self.assertEqual(int(match.group(3), 16), map_address(function))


class DamagedPair(unittest.TestCase):
    def cases(self):
        text = raw_offset(DEBUG, ".text")
        data = raw_offset(DEBUG, ".data")
        info = section_header(DEBUG, ".debug_info")
        rdata = section_header(DEBUG, ".rdata")
        shipped_directory = OPTIONAL + 112 + 8 * comparison.DEBUG_DIRECTORY
        return [
            ("a code byte", SHIPPED, flipped(DEBUG, text + 0x40), ".text: 1 bytes differ"),
            ("a data byte", SHIPPED, flipped(DEBUG, data + 4), ".data: 1 bytes differ"),
            ("DWARF among the image's sections", SHIPPED, patched(DEBUG, info + 12, "<I", 0x1000),
             "among the shipped image's sections"),
            ("a section moved", SHIPPED, patched(DEBUG, rdata + 12, "<I", 0x5800), ".rdata: at RVA 0x5800"),
            ("a section's flags", SHIPPED, patched(DEBUG, rdata + 36, "<I", 0xC0000040), ".rdata: flags"),
            ("another base", SHIPPED, patched(DEBUG, OPTIONAL + 24, "<Q", 0x180000000), "preferred base"),
            ("another entry point", SHIPPED, patched(DEBUG, OPTIONAL + 16, "<I", 0x1000), "entry point RVA"),
            ("no debug directory to cover the extra bytes", SHIPPED,
             patched(DEBUG, shipped_directory, "<II", 0, 0), "beyond its debug directory"),
            ("a shipped image with a debug directory", patched(SHIPPED, shipped_directory, "<II", 0x6000, 28),
             DEBUG, "shipped image: carries a debug directory"),
            ("the shipped image twice", SHIPPED, SHIPPED, "debug image: no .debug_info section"),
            ("truncated", SHIPPED, DEBUG[:PE + 10], "beyond the end"),
        ]

    def test_each_fault_is_named(self):
        for name, shipped, debug, message in self.cases():
            with self.subTest(name):
                problems = outcome(shipped, debug)
                self.assertTrue(any(message in problem for problem in problems), problems)


if __name__ == "__main__":
    unittest.main(verbosity=1)
