"""Where to break in the driver image: the map file names the routines, the
PE32+ file holds their bytes, and the instruction is found inside the routine.

The harness breaks at two places that exist in every build of the image:
the CPUID of the debugger query, and the OUT of the debugger print signal.
"""
import re
import struct

MAP_SYMBOL = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{16})\s")
MAP_PREFERRED = re.compile(r"Preferred load address is\s+([0-9a-fA-F]+)")

CPUID = b"\x0f\xa2"
OUT_DX_EAX = b"\xef"
PRINT_SIGNAL_PORT_VALUE = struct.pack("<I", 0xC0BF99CC)


class ImageMapError(Exception):
    pass


class DriverImageMap:
    def __init__(self, image_path, map_path):
        with open(image_path, "rb") as image_file:
            self.image = image_file.read()
        with open(map_path, "r", errors="replace") as map_file:
            self._read_map(map_file.read())
        self._read_sections()

    def _read_map(self, text):
        preferred = MAP_PREFERRED.search(text)
        if not preferred:
            raise ImageMapError("map file has no preferred load address")
        base = int(preferred.group(1), 16)
        self.symbols = {}
        for line in text.splitlines():
            match = MAP_SYMBOL.match(line)
            if match:
                self.symbols[match.group(3)] = int(match.group(4), 16) - base

    def _read_sections(self):
        if self.image[:2] != b"MZ":
            raise ImageMapError("not a PE image")
        pe = struct.unpack_from("<I", self.image, 0x3C)[0]
        if self.image[pe:pe + 4] != b"PE\0\0":
            raise ImageMapError("no PE signature")
        count = struct.unpack_from("<H", self.image, pe + 6)[0]
        optional_size = struct.unpack_from("<H", self.image, pe + 20)[0]
        table = pe + 24 + optional_size
        self.sections = []
        for index in range(count):
            entry = table + 40 * index
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", self.image, entry + 8)
            self.sections.append((rva, max(virtual_size, raw_size), raw_offset, raw_size))

    def _bytes_at(self, rva, length):
        for start, size, raw_offset, raw_size in self.sections:
            if start <= rva < start + size:
                offset = rva - start
                return self.image[raw_offset + offset:raw_offset + min(offset + length, raw_size)]
        raise ImageMapError(f"RVA {rva:#x} lies in no section")

    def routine(self, name):
        """RVA and bytes of a routine, up to the next symbol of the map."""
        if name not in self.symbols:
            raise ImageMapError(f"{name} is not in the map file")
        start = self.symbols[name]
        later = [rva for rva in self.symbols.values() if rva > start]
        end = min(later) if later else start + 256
        return start, self._bytes_at(start, end - start)

    def debugger_query_cpuid(self):
        """RVA of the CPUID of the debugger query and of the instruction after it."""
        start, code = self.routine("DebuggerCpuidQuery")
        at = code.find(CPUID)
        if at < 0:
            raise ImageMapError("no CPUID in DebuggerCpuidQuery")
        return start + at, start + at + len(CPUID)

    def print_signal_out(self):
        """RVA of the OUT of the debugger print signal (one byte long)."""
        start, code = self.routine("DebuggerPrintSignal")
        after = code.rfind(PRINT_SIGNAL_PORT_VALUE)
        at = code.find(OUT_DX_EAX, after + len(PRINT_SIGNAL_PORT_VALUE) if after >= 0 else 0)
        if at < 0:
            raise ImageMapError("no OUT DX, EAX in DebuggerPrintSignal")
        return start + at
