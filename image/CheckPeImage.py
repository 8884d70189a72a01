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

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from PeFile import Headers, Malformed, run, unpack  # noqa: E402,F401  (beside this file; Malformed for callers)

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
    (dos_magic,) = unpack(image, "<2s", 0, "DOS header")
    if dos_magic != b"MZ":
        return [f"DOS header: magic {dos_magic!r}, expected b'MZ'"]
    headers = Headers(image)
    if headers.signature != b"PE\0\0":
        return [f"PE signature {headers.signature!r} at 0x{headers.pe:x}, expected b'PE\\0\\0'"]

    headers.read_coff()
    if headers.machine != MACHINE_X64:
        problems.append(f"machine 0x{headers.machine:x}, expected 0x{MACHINE_X64:x}")
    if not headers.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        problems.append(f"characteristics 0x{headers.characteristics:x}: not marked as an executable image")

    magic = headers.field("<H", 0, "optional header")
    if magic != PE32_PLUS_MAGIC:
        problems.append(f"optional header magic 0x{magic:x}, expected 0x{PE32_PLUS_MAGIC:x} (PE32+)")
        return problems
    if headers.optional_size < 112:
        problems.append(f"optional header of {headers.optional_size} bytes, too short for PE32+")
        return problems
    entry_rva = headers.field("<I", 16, "entry point")
    subsystem = headers.field("<H", 68, "subsystem")
    headers.field("<I", 108, "data directory count")
    if subsystem != SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
        problems.append(f"subsystem {subsystem}, expected {SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER} (EFI boot service driver)")

    for index, name in NO_IMPORT_DIRECTORIES:
        rva, size = headers.directory(index)
        if rva != 0 or size != 0:
            problems.append(f"{name} directory at RVA 0x{rva:x} with {size} bytes: the image must import nothing")
    _, relocation_size = headers.directory(BASE_RELOCATION_DIRECTORY)
    if relocation_size == 0:
        problems.append("no base relocations: firmware could not load the image at another address")

    expected_entry = entry_rva_from_map(map_text)
    if entry_rva != expected_entry:
        problems.append(f"entry point RVA 0x{entry_rva:x}, but the map places {ENTRY_SYMBOL} at 0x{expected_entry:x}")

    in_code = False
    for _, virtual_size, virtual_address, raw_size, _, _, _, _, _, flags in headers.sections():
        if virtual_address <= entry_rva < virtual_address + max(virtual_size, raw_size):
            in_code = bool(flags & IMAGE_SCN_MEM_EXECUTE)
    if not in_code:
        problems.append(f"entry point RVA 0x{entry_rva:x} is not inside an executable section")
    return problems


def main(argv):
    return run(argv, __doc__, "CheckPeImage", ("rb", "r"), check, 1,
               f"PE32+ x86-64 EFI boot service driver, entry {ENTRY_SYMBOL}, no imports")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
