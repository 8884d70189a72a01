#!/usr/bin/env python3
"""The PE checker against the built image and against damaged copies of it.

Usage: CheckPeImageTest.py CHECKER.py IMAGE.efi IMAGE.map
"""

import importlib.util
import struct
import sys
import unittest

CHECKER_PATH, IMAGE_PATH, MAP_PATH = sys.argv[1:4]
del sys.argv[1:4]

checker_source = importlib.util.spec_from_file_location("CheckPeImage", CHECKER_PATH)
checker = importlib.util.module_from_spec(checker_source)
checker_source.loader.exec_module(checker)

with open(IMAGE_PATH, "rb") as handle:
    IMAGE = handle.read()
with open(MAP_PATH, encoding="utf-8") as handle:
    MAP = handle.read()

PE = struct.unpack_from("<I", IMAGE, 0x3C)[0]
COFF = PE + 4
OPTIONAL = COFF + 20
DIRECTORIES = OPTIONAL + 112
OPTIONAL_SIZE = struct.unpack_from("<H", IMAGE, COFF + 16)[0]


def patched(offset, fmt, value):
    image = bytearray(IMAGE)
    struct.pack_into(fmt, image, offset, value)
    return bytes(image)


def outcome(image, map_text=MAP):
    try:
        return checker.check(image, map_text)
    except checker.Malformed as error:
        return [str(error)]


class BuiltImage(unittest.TestCase):
    def test_passes_every_check(self):
        self.assertEqual(checker.check(IMAGE, MAP), [])

    def test_entry_point_is_module_entry_point(self):
        entry = struct.unpack_from("<I", IMAGE, OPTIONAL + 16)[0]
        self.assertEqual(entry, checker.entry_rva_from_map(MAP))


class DamagedImage(unittest.TestCase):
    CASES = [
        ("DOS magic", patched(0, "<2s", b"ZM"), "DOS header"),
        ("PE offset past the end", patched(0x3C, "<I", len(IMAGE) + 16), "beyond the end"),
        ("PE signature", patched(PE, "<4s", b"PE\0\1"), "PE signature"),
        ("machine i386", patched(COFF, "<H", 0x14C), "machine 0x14c"),
        ("not executable", patched(COFF + 18, "<H", 0x0020), "not marked as an executable"),
        ("PE32 magic", patched(OPTIONAL, "<H", 0x10B), "magic 0x10b"),
        ("application subsystem", patched(OPTIONAL + 68, "<H", 10), "subsystem 10"),
        ("runtime driver subsystem", patched(OPTIONAL + 68, "<H", 12), "subsystem 12"),
        ("entry moved", patched(OPTIONAL + 16, "<I", checker.entry_rva_from_map(MAP) + 0x10), "but the map places"),
        ("import directory", patched(DIRECTORIES + 8 * 1 + 4, "<I", 0x28), "import directory at"),
        ("delay import directory", patched(DIRECTORIES + 8 * 13, "<I", 0x2000), "delay import"),
        ("relocations stripped", patched(DIRECTORIES + 8 * 5 + 4, "<I", 0), "no base relocations"),
        ("truncated headers", IMAGE[:PE + 30], "beyond the end"),
    ]

    def test_each_fault_is_named(self):
        for name, image, message in self.CASES:
            with self.subTest(name):
                problems = outcome(image)
                self.assertTrue(any(message in problem for problem in problems), problems)

    def test_map_without_entry_symbol_is_reported(self):
        problems = outcome(IMAGE, MAP.replace(checker.ENTRY_SYMBOL, "Other"))
        self.assertEqual(problems, ["map file: no _ModuleEntryPoint"])

    # Every byte of the headers flipped in turn: the checker names a fault or
    # accepts the image, and never fails with an exception of its own.
    def test_flipping_any_header_byte_never_breaks_the_checker(self):
        header_end = OPTIONAL + OPTIONAL_SIZE + 40 * struct.unpack_from("<H", IMAGE, COFF + 2)[0]
        for offset in range(header_end):
            image = bytearray(IMAGE)
            image[offset] ^= 0xFF
            outcome(bytes(image))


if __name__ == "__main__":
    unittest.main(verbosity=1)
