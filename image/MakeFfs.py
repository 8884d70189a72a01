#!/usr/bin/env python3
"""Writes the firmware file of a DXE driver: a DRIVER file holding the PE32
image byte for byte, its dependency expression and its user-interface name.

Usage: MakeFfs.py MODULE IMAGE.efi OUT.ffs [--depex TEXT]

MODULE names the file GUID and dependency expression (image/FirmwareModules.py:
SetupMirrorDxe or a Kit* module); the UI name is MODULE. --depex replaces the
expression, written as opcodes and GUIDs ("PUSH <guid> PUSH <guid> AND END"),
a GUID also by its name there (PUSH NEVER_INSTALLED_PROTOCOL END).
The image must be a PE32+ EFI boot service driver. OUT is written whole or not
at all. Exit status: 0 written, 1 a bad image or expression, 2 bad arguments
or an unreadable file.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from FfsFile import DEPEX_NAMES, DEPEX_WITH_GUID, Malformed, decode_depex, driver_file, encode_depex  # noqa: E402
import FirmwareModules  # noqa: E402
from FirmwareModules import module  # noqa: E402
from PeFile import Headers  # noqa: E402

SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11


def parse_depex(text):
    """'PUSH <guid> AND END' -> [("PUSH", guid), ("AND",), ("END",)], checked.
    A GUID may be named by its constant in FirmwareModules
    (PUSH NEVER_INSTALLED_PROTOCOL END)."""
    words, opcodes, index = text.split(), [], 0
    known = {name: code for code, name in DEPEX_NAMES.items()}
    while index < len(words):
        name = words[index].upper()
        if name not in known:
            raise Malformed(f"depex: unknown opcode {words[index]!r} (expected one of {', '.join(known)})")
        if known[name] in DEPEX_WITH_GUID:
            if index + 1 >= len(words):
                raise Malformed(f"depex: {name} needs a GUID")
            guid = words[index + 1]
            opcodes.append((name, getattr(FirmwareModules, guid) if guid.isidentifier() and hasattr(
                FirmwareModules, guid) else guid))
            index += 2
        else:
            opcodes.append((name,))
            index += 1
    try:
        code = encode_depex(opcodes)
    except ValueError as error:
        raise Malformed(f"depex: {error}") from None
    decode_depex(code)
    return opcodes


def check_driver_image(image):
    headers = Headers(image, "image: ")
    if image[:2] != b"MZ" or headers.signature != b"PE\0\0":
        raise Malformed("image: not a PE image")
    headers.read_coff()
    subsystem = headers.field("<H", 68, "subsystem")
    if subsystem != SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
        raise Malformed(f"image: subsystem {subsystem}, a DRIVER file holds an EFI boot service driver (11)")


def write_whole(path, data):
    partial = path + ".partial"
    with open(partial, "wb") as file:
        file.write(data)
    os.replace(partial, path)


def main(argv):
    parser = argparse.ArgumentParser(prog="MakeFfs.py", description=__doc__.splitlines()[0])
    parser.add_argument("module")
    parser.add_argument("image")
    parser.add_argument("output")
    parser.add_argument("--depex", help="the dependency expression instead of the module's")
    arguments = parser.parse_args(argv[1:])
    try:
        name, depex = module(arguments.module)
    except KeyError as error:
        print(f"MakeFfs: {error.args[0]}", file=sys.stderr)
        return 2
    try:
        with open(arguments.image, "rb") as file:
            image = file.read()
    except OSError as error:
        print(f"MakeFfs: {error}", file=sys.stderr)
        return 2
    try:
        if arguments.depex is not None:
            depex = parse_depex(arguments.depex)
        check_driver_image(image)
        data = driver_file(name, arguments.module, image, depex)
    except Malformed as error:
        print(f"MakeFfs: {arguments.image}: {error}", file=sys.stderr)
        return 1
    try:
        write_whole(arguments.output, data)
    except OSError as error:
        print(f"MakeFfs: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
