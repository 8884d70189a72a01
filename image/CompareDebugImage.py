#!/usr/bin/env python3
"""Checks that a debug image is the shipped image plus its DWARF.

Usage: CompareDebugImage.py SHIPPED.efi DEBUG.efi

The shipped image must carry no .debug_ section and no debug directory. The
debug image must have every section of the shipped one, under the same name,
at the same RVA, with the same flags and the same bytes; the only bytes it
may add to them are its debug directory and the records that directory names,
at the end of .rdata. Its other sections are DWARF (.debug_info, .debug_line
and .debug_abbrev at least), above every section of the shipped image, and
its headers load it at the same preferred base with the same entry point.
So a debugger that reads the debug image's DWARF sees the shipped image's
code and data where they are. Exit status: 0 good, 1 a check failed (each
named on stderr), 2 unreadable input.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from PeFile import Headers, Malformed, run  # noqa: E402  (beside this file)

DEBUG_DIRECTORY = 6
DEBUG_DIRECTORY_ENTRY_SIZE = 28
REQUIRED_DWARF = (".debug_info", ".debug_line", ".debug_abbrev")


class Section:
    def __init__(self, name, rva, virtual_size, data, flags):
        self.name, self.rva, self.virtual_size, self.data, self.flags = name, rva, virtual_size, data, flags

    @property
    def end(self):
        return self.rva + self.virtual_size


class Image:
    """The parts of a PE32+ image that the comparison reads."""

    def __init__(self, data, label):
        self.label = label
        headers = Headers(data, f"{label}: ")
        if headers.signature != b"PE\0\0":
            raise Malformed(f"{label}: no PE signature at 0x{headers.pe:x}")
        headers.read_coff()
        self.entry = headers.field("<I", 16, "entry point")
        self.image_base = headers.field("<Q", 24, "image base")
        self.debug_directory = headers.directory(DEBUG_DIRECTORY, "debug directory")
        # Long section names ("/4") are offsets into the COFF string table.
        strings = headers.symbols + 18 * headers.symbol_count
        self.sections = []
        for raw_name, virtual_size, rva, raw_size, raw_offset, _, _, _, _, flags in headers.sections():
            name = raw_name.rstrip(b"\0").decode("latin-1")
            if name.startswith("/") and name[1:].isdigit() and headers.symbols:
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)].decode("latin-1")
            stored = min(virtual_size, raw_size)
            if raw_offset + stored > len(data):
                raise Malformed(f"{label}: section {name} lies beyond the end of the file")
            content = data[raw_offset:raw_offset + stored] + bytes(virtual_size - stored)
            self.sections.append(Section(name, rva, virtual_size, content, flags))
        self.data = data

    def section(self, name):
        return next((s for s in self.sections if s.name == name), None)

    def debug_extent(self):
        """RVA ranges of the debug directory and of the records it names."""
        rva, size = self.debug_directory
        if size == 0:
            return []
        ranges = [(rva, rva + size)]
        for entry in range(size // DEBUG_DIRECTORY_ENTRY_SIZE):
            record = self._at_rva(rva + DEBUG_DIRECTORY_ENTRY_SIZE * entry, DEBUG_DIRECTORY_ENTRY_SIZE)
            if record is None:
                raise Malformed(f"{self.label}: debug directory entry {entry} outside every section")
            record_size, record_rva = struct.unpack_from("<II", record, 16)
            if record_rva:
                ranges.append((record_rva, record_rva + record_size))
        return ranges

    def _at_rva(self, rva, size):
        for s in self.sections:
            if s.rva <= rva and rva + size <= s.end:
                return s.data[rva - s.rva:rva - s.rva + size]
        return None


def compare(shipped_data, debug_data):
    """Returns the list of failed checks (empty when the pair matches)."""
    shipped = Image(shipped_data, "shipped image")
    debug = Image(debug_data, "debug image")
    problems = []
    for s in shipped.sections:
        if s.name.startswith(".debug_"):
            problems.append(f"shipped image: carries the debug section {s.name}")
    if shipped.debug_directory[1]:
        problems.append("shipped image: carries a debug directory")
    if debug.image_base != shipped.image_base:
        problems.append(f"debug image: preferred base 0x{debug.image_base:x}, shipped 0x{shipped.image_base:x}")
    if debug.entry != shipped.entry:
        problems.append(f"debug image: entry point RVA 0x{debug.entry:x}, shipped 0x{shipped.entry:x}")

    allowed = debug.debug_extent()
    for s in shipped.sections:
        twin = debug.section(s.name)
        if twin is None:
            problems.append(f"debug image: no section {s.name}")
            continue
        if twin.rva != s.rva:
            problems.append(f"{s.name}: at RVA 0x{twin.rva:x} in the debug image, 0x{s.rva:x} in the shipped one")
            continue
        if twin.flags != s.flags:
            problems.append(f"{s.name}: flags 0x{twin.flags:x} in the debug image, 0x{s.flags:x} in the shipped one")
        if twin.virtual_size < s.virtual_size:
            problems.append(f"{s.name}: {twin.virtual_size} bytes in the debug image, {s.virtual_size} in the shipped one")
        differing = [i for i in range(min(len(s.data), len(twin.data))) if s.data[i] != twin.data[i]]
        if differing:
            problems.append(f"{s.name}: {len(differing)} bytes differ, the first at RVA 0x{s.rva + differing[0]:x}")
        # Bytes the debug image adds to a shipped section: only its debug directory and records.
        for offset in range(s.virtual_size, twin.virtual_size):
            rva = s.rva + offset
            if not any(start <= rva < end for start, end in allowed) and twin.data[offset] != 0:
                problems.append(f"{s.name}: the debug image adds bytes at RVA 0x{rva:x} beyond its debug directory")
                break

    top = max(s.end for s in shipped.sections)
    names = {s.name for s in debug.sections}
    for name in REQUIRED_DWARF:
        if name not in names:
            problems.append(f"debug image: no {name} section")
    for s in debug.sections:
        if shipped.section(s.name) is not None:
            continue
        if not s.name.startswith(".debug_"):
            problems.append(f"debug image: section {s.name} is not in the shipped image and is not DWARF")
        elif s.rva < top:
            problems.append(f"debug image: {s.name} at RVA 0x{s.rva:x}, among the shipped image's sections")
    return problems


def main(argv):
    shipped = argv[1] if len(argv) == 3 else ""
    return run(argv, __doc__, "CompareDebugImage", ("rb", "rb"), compare, 2,
               f"the code and data of {shipped} at the same addresses, with DWARF")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
