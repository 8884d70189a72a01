#!/usr/bin/env python3
"""Checks the PE32+ headers of the driver image against what firmware needs.

Usage: CheckPeImage.py IMAGE.efi IMAGE.map

The image must be an x86-64 (machine 0x8664) PE32+ (magic 0x20B) EFI boot
service driver (subsystem 11) whose entry point is _ModuleEntryPoint as the
map file places it, inside an executable section. It must import nothing
(firmware resolves no imports) and carry base relocations (firmware loads it
wherever pool is free). Exit status: 0 good, 1 a check failed, 2 unreadable
input.
"""

import re
import struct
import sys

MACHINE_X64 = 0x8664
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_SCN_MEM_EXECUTE = 0x20000000

# Data directories by index.
IMPORT_DIRECTORY = 1
BASE_RELOCATION_DIRECTORY = 5
BOUND_IMPORT_DIRECTORY = 11
DELAY_IMPORT_DIRECTORY = 13
NO_IMPORT_DIRECTORIES = (
    (IMPORT_DIRECTORY, "import"),
    (BOUND_IMPORT_DIRECTORY, "bound import"),
    (DELAY_IMPORT_DIRECTORY, "delay import"),
)

ENTRY_SYMBOL = "_ModuleEntryPoint"


class Malformed(Exception):
    """The headers cannot be read far enough to check them."""


def _unpack(data, fmt, offset, what):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise Malformed(f"{what} at 0x{offset:x} lies beyond the end of the file ({len(data)} bytes)")
    return struct.unpack_from(fmt, data, offset)


def entry_rva_from_map(map_text):
    """The RVA of _ModuleEntryPoint: its Rva+Base less the preferred load address."""
    base = re.search(r"Preferred load address is ([0-9a-fA-F]+)", map_text)
    if base is None:
        raise Malformed("map file: no preferred load address")
    for line in map_text.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1] == ENTRY_SYMBOL and re.fullmatch(r"[0-9a-fA-F]+", fields[2]):
            return int(fields[2], 16) - int(base.group(1), 16)
    raise Malformed(f"map file: no {ENTRY_SYMBOL}")


def check(image, map_text):
    """Returns the list of failed checks (empty when the image is good)."""
    problems = []
    (dos_magic,) = _unpack(image, "<2s", 0, "DOS header")
    if dos_magic != b"MZ":
        return [f"DOS header: magic {dos_magic!r}, expected b'MZ'"]
    (pe_offset,) = _unpack(image, "<I", 0x3C, "PE header offset")
    (signature,) = _unpack(image, "<4s", pe_offset, "PE signature")
    if signature != b"PE\0\0":
        return [f"PE signature {signature!r} at 0x{pe_offset:x}, expected b'PE\\0\\0'"]

    coff = pe_offset + 4
    machine, sections, _, _, _, optional_size, characteristics = _unpack(image, "<HHIIIHH", coff, "COFF header")
    if machine != MACHINE_X64:
        problems.append(f"machine 0x{machine:x}, expected 0x{MACHINE_X64:x}")
    if not characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        problems.append(f"characteristics 0x{characteristics:x}: not marked as an executable image")

    optional = coff + 20
    (magic,) = _unpack(image, "<H", optional, "optional header")
    if magic != PE32_PLUS_MAGIC:
        problems.append(f"optional header magic 0x{magic:x}, expected 0x{PE32_PLUS_MAGIC:x} (PE32+)")
        return problems
    if optional_size < 112:
        problems.append(f"optional header of {optional_size} bytes, too short for PE32+")
        return problems
    (entry_rva,) = _unpack(image, "<I", optional + 16, "entry point")
    (subsystem,) = _unpack(image, "<H", optional + 68, "subsystem")
    (directory_count,) = _unpack(image, "<I", optional + 108, "data directory count")
    if subsystem != SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
        problems.append(f"subsystem {subsystem}, expected {SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER} (EFI boot service driver)")

    usable = min(directory_count, (optional_size - 112) // 8)

    def directory(index):
        if index >= usable:
            return (0, 0)
        return _unpack(image, "<II", optional + 112 + 8 * index, f"data directory {index}")

    for index, name in NO_IMPORT_DIRECTORIES:
        rva, size = directory(index)
        if rva != 0 or size != 0:
            problems.append(f"{name} directory at RVA 0x{rva:x} with {size} bytes: the image must import nothing")
    _, relocation_size = directory(BASE_RELOCATION_DIRECTORY)
    if relocation_size == 0:
        problems.append("no base relocations: firmware could not load the image at another address")

    expected_entry = entry_rva_from_map(map_text)
    if entry_rva != expected_entry:
        problems.append(f"entry point RVA 0x{entry_rva:x}, but the map places {ENTRY_SYMBOL} at 0x{expected_entry:x}")

    section_table = optional + optional_size
    in_code = False
    for index in range(sections):
        _, virtual_size, virtual_address, raw_size, _, _, _, _, _, flags = _unpack(
            image, "<8sIIIIIIHHI", section_table + 40 * index, f"section header {index}")
        if virtual_address <= entry_rva < virtual_address + max(virtual_size, raw_size):
            in_code = bool(flags & IMAGE_SCN_MEM_EXECUTE)
    if not in_code:
        problems.append(f"entry point RVA 0x{entry_rva:x} is not inside an executable section")
    return problems


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as handle:
            image = handle.read()
        with open(argv[2], encoding="utf-8", errors="replace") as handle:
            map_text = handle.read()
    except OSError as error:
        print(f"CheckPeImage: {error}", file=sys.stderr)
        return 2
    return report(argv[1], lambda: check(image, map_text),
                  f"PE32+ x86-64 EFI boot service driver, entry {ENTRY_SYMBOL}, no imports")


def report(path, checks, success):
    """Runs `checks`, names each failed check on stderr after `path`, and
    returns the exit status (0 good, 1 a check failed)."""
    try:
        problems = checks()
    except Malformed as error:
        problems = [str(error)]
    for problem in problems:
        print(f"{path}: {problem}", file=sys.stderr)
    if not problems:
        print(f"{path}: {success}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
