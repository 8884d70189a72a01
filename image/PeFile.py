"""The headers of a PE32+ file as the image checks read them, and the
command line both checks share.

A check names what it reads ("debug image: COFF header") so that a file too
short for a header says which header and where; Malformed carries that.
"""

import struct
import sys


class Malformed(Exception):
    """The headers cannot be read far enough to check them."""


def unpack(data, fmt, offset, what):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise Malformed(f"{what} at 0x{offset:x} lies beyond the end of the file ({len(data)} bytes)")
    return struct.unpack_from(fmt, data, offset)


class Headers:
    """The PE signature, the COFF header, the place of the optional header,
    its data directories and the section headers. `prefix` goes before the
    name of every header in an error ("debug image: ")."""

    def __init__(self, data, prefix=""):
        self.data, self.prefix = data, prefix
        (self.pe,) = unpack(data, "<I", 0x3C, f"{prefix}PE header offset")
        (self.signature,) = unpack(data, "<4s", self.pe, f"{prefix}PE signature")

    def read_coff(self):
        """Reads the COFF header (after the caller has checked the signature)."""
        (self.machine, self.section_count, _, self.symbols, self.symbol_count, self.optional_size,
         self.characteristics) = unpack(self.data, "<HHIIIHH", self.pe + 4, f"{self.prefix}COFF header")
        self.optional = self.pe + 24

    def field(self, fmt, offset, what):
        """One field of the optional header, `offset` bytes into it."""
        (value,) = unpack(self.data, fmt, self.optional + offset, f"{self.prefix}{what}")
        return value

    def directory(self, index, what=None):
        """(RVA, size) of data directory `index`; (0, 0) when the optional
        header does not hold it."""
        count = self.field("<I", 108, "data directory count")
        if index >= min(count, (self.optional_size - 112) // 8):
            return (0, 0)
        return unpack(self.data, "<II", self.optional + 112 + 8 * index,
                      f"{self.prefix}{what or f'data directory {index}'}")

    def sections(self):
        """Each section header: (raw name, virtual size, RVA, raw size, raw
        offset, relocations, line numbers, relocation count, line number
        count, flags)."""
        table = self.optional + self.optional_size
        for index in range(self.section_count):
            yield unpack(self.data, "<8sIIIIIIHHI", table + 40 * index, f"{self.prefix}section header {index}")


def run(argv, doc, tool, files, checks, checked, success):
    """The command line of an image check: `tool FIRST SECOND`. `files` is
    the open mode of each of the two files ("rb", or "r" for text), `checks`
    takes their contents and returns the failed checks; each goes to stderr
    after the path of argument `checked`, and `success` is what that line
    says of a good file. Exit status: 0 good, 1 a check failed, 2 bad
    arguments or an unreadable file."""
    if len(argv) != 3:
        print(doc.strip().splitlines()[2], file=sys.stderr)
        return 2
    contents = []
    try:
        for path, mode in zip(argv[1:], files):
            if mode == "rb":
                with open(path, "rb") as handle:
                    contents.append(handle.read())
            else:
                with open(path, encoding="utf-8", errors="replace") as handle:
                    contents.append(handle.read())
    except OSError as error:
        print(f"{tool}: {error}", file=sys.stderr)
        return 2
    path = argv[checked]
    try:
        problems = checks(*contents)
    except Malformed as error:
        problems = [str(error)]
    for problem in problems:
        print(f"{path}: {problem}", file=sys.stderr)
    if not problems:
        print(f"{path}: {success}")
    return 1 if problems else 0
