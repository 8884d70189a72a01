"""The harness's own parts, without QEMU: a fault here would make the
firmware scenarios check the wrong thing."""
import os
import random
import struct
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from firmware_run import halt_cycle, halt_shown, varied_records  # noqa: E402
from image_map import DriverImageMap, ImageMapError  # noqa: E402
from pe_subsystem import PeImageError, patched_subsystem_copy, with_subsystem  # noqa: E402
from qemu_boot import POST_RUN_KEPT, TraceFilter  # noqa: E402
from variable_store import StoreError, read_variables  # noqa: E402
from volume_boot import split_boots  # noqa: E402


def trace_line(kind, port, value, size, name="io"):
    return (f"memory_region_ops_{kind} cpu 0 mr 0x55d0c0ffee00 addr {port:#x} value {value:#x} size {size} "
            f"name '{name}'\n")


def filtered(lines):
    with tempfile.TemporaryDirectory() as directory:
        source = os.path.join(directory, "trace")
        with open(source, "w") as trace:
            trace.writelines(lines)
        trace_filter = TraceFilter(source, os.path.join(directory, "ports.log"))
        trace_filter.run()
        return trace_filter.events


def post_bytes(value):
    return [trace_line("write", 0x80 + index, (value >> (8 * index)) & 0xFF, 1, "ioport80") for index in range(4)]


class TraceFilterTest(unittest.TestCase):
    CASES = [
        ("a 32-bit OUT to 0x80 split by QEMU is one write again",
         post_bytes(0x00090869), [("out", 0x80, 4, 0x00090869)]),
        ("two 8-bit OUTs to 0x80 stay two",
         [trace_line("write", 0x80, 0x4B, 1, "ioport80"), trace_line("write", 0x80, 0x69, 1, "ioport80")],
         [("out", 0x80, 1, 0x4B), ("out", 0x80, 1, 0x69)]),
        ("an 8-bit OUT before a 32-bit one is not swallowed by it",
         [trace_line("write", 0x80, 0x0A, 1, "ioport80")] + post_bytes(0x5F454E44),
         [("out", 0x80, 1, 0x0A), ("out", 0x80, 4, 0x5F454E44)]),
        ("COM1 bytes become a line without carriage returns",
         [trace_line("write", 0x3F8, ord(c), 1, "serial") for c in "@kit go\r\n"], [("com1", "@kit go")]),
        ("the firmware's keyboard controller set-up is dropped, its reset pulse kept",
         [trace_line("write", 0x64, 0xAD, 1, "i8042-cmd"), trace_line("write", 0x64, 0xFE, 1, "i8042-cmd")],
         [("out", 0x64, 1, 0xFE)]),
        ("a read of the PM data port keeps only its width",
         [trace_line("read", 0xCD7, 0xFFFFFFFFFFFFFFFF, 1)], [("in", 0xCD7, 1, 0xFF)]),
        ("other reads, unwatched ports and memory-mapped addresses are dropped",
         [trace_line("read", 0x3FD, 0x60, 1, "serial"), trace_line("write", 0xCF8, 0x80000000, 4, "pci-conf-idx"),
          trace_line("write", 0xFEE00000, 0x80, 4, "apic-msi")], []),
        ("the halt display keeps its 16-bit width; the PM index write follows in order",
         [trace_line("write", 0xE0, 0xDEAD, 2), trace_line("write", 0xCD6, 0xBB, 1)],
         [("out", 0xE0, 2, 0xDEAD), ("out", 0xCD6, 1, 0xBB)]),
    ]

    def test_cases(self):
        for what, lines, expected in self.CASES:
            with self.subTest(what):
                self.assertEqual(filtered(lines), expected)

    def test_long_post_run_is_cut_and_what_follows_is_kept(self):
        scroll = [trace_line("write", 0x80, index & 0xFF, 1, "ioport80") for index in range(POST_RUN_KEPT + 10)]
        tail = [trace_line("write", 0x3F8, ord(c), 1, "serial") for c in "@kit late\n"]
        events = filtered(scroll + tail)
        self.assertEqual(len(events), POST_RUN_KEPT + 2)
        self.assertEqual(events[-2:], [("dropped", 0x80, 10), ("com1", "@kit late")])


class HaltDisplayTest(unittest.TestCase):
    def test_cycle_of_six_values(self):
        cases = [
            (0x00070268, [0x680000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0007, 0xAD000702, 0x00070268]),
            (0x00000000, [0x000000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0000, 0xAD000000, 0x00000000]),
        ]
        for code, expected in cases:
            with self.subTest(code=hex(code)):
                self.assertEqual(halt_cycle(code), expected)

    def test_halt_shown(self):
        class Seen:
            def __init__(self, events):
                self.events = events

        code = 0x00090869
        scroll = [("out", 0x80, 4, value) for value in halt_cycle(code)]
        start = [("out", 0xE0, 2, 0xDEAD), ("out", 0x80, 4, code)]
        wrong = list(scroll)
        wrong[3] = ("out", 0x80, 4, 0)
        cases = [
            ("display then two cycles", [("com1", "x")] + start + scroll * 2, True),
            ("one cycle only", start + scroll, False),
            ("no 0xDEAD on 0xE0", start[1:] + scroll * 2, False),
            ("a wrong value in the scroll", start + scroll + wrong, False),
            ("another code", [("out", 0xE0, 2, 0xDEAD), ("out", 0x80, 4, 0x00090875)] + scroll * 2, False),
        ]
        for what, events, expected in cases:
            with self.subTest(what):
                self.assertEqual(halt_shown(Seen(events), code), expected)


def pe_image(code, text_rva=0x1000, raw_offset=0x200):
    """A PE32+ file with one section holding `code`: just what the map reader needs."""
    pe = 0x40
    image = bytearray(raw_offset + len(code))
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, pe)
    image[pe:pe + 4] = b"PE\0\0"
    struct.pack_into("<HH", image, pe + 4, 0x8664, 1)
    struct.pack_into("<H", image, pe + 20, 0)  # no optional header
    section = pe + 24
    image[section:section + 8] = b".text\0\0\0"
    struct.pack_into("<IIII", image, section + 8, len(code), text_rva, len(code), raw_offset)
    image[raw_offset:] = code
    return bytes(image)


def map_text(symbols, base=0x140000000):
    lines = [" SetupMirrorDxe", "", f" Preferred load address is {base:016x}", "",
             "  Address         Publics by Value              Rva+Base               Lib:Object", ""]
    for name, rva in symbols:
        lines.append(f" 0001:{rva - 0x1000:08x}       {name:<26} {base + rva:016x}     x.obj")
    return "\n".join(lines) + "\n"


class DriverImageMapTest(unittest.TestCase):
    # Bytes of the two routines as a compiler may lay them out.
    QUERY = bytes.fromhex("9c505351525666be0000" "0fa2" "480fb7fe5e5a595b589d" "c3")
    SIGNAL_PLAIN = bytes.fromhex("89c8" "b9cc99bfc0" "bacc99bfc0" "ef" "5bc3")
    # mov edi, ebp (89 EF) before the constant: its ModRM byte is no OUT.
    SIGNAL_EARLY_EF = bytes.fromhex("89ef" "4489c3" "bacc99bfc0" "89d1" "ef" "c3")

    def locate(self, query, signal, symbols=("DebuggerCpuidQuery", "DebuggerPrintSignal")):
        code = query + signal + b"\xcc" * 16
        layout = [(symbols[0], 0x1000), (symbols[1], 0x1000 + len(query)), ("Next", 0x1000 + len(query + signal))]
        with tempfile.TemporaryDirectory() as directory:
            image_path, map_path = os.path.join(directory, "d.efi"), os.path.join(directory, "d.map")
            with open(image_path, "wb") as image:
                image.write(pe_image(code))
            with open(map_path, "w") as map_file:
                map_file.write(map_text(layout))
            return DriverImageMap(image_path, map_path)

    def test_break_addresses(self):
        cases = [
            ("plain OUT", self.SIGNAL_PLAIN, len(self.QUERY) + 12),
            ("a ModRM byte 0xEF before the constant", self.SIGNAL_EARLY_EF, len(self.QUERY) + 12),
        ]
        for what, signal, out_offset in cases:
            with self.subTest(what):
                image = self.locate(self.QUERY, signal)
                self.assertEqual(image.debugger_query_cpuid(), (0x1000 + 10, 0x1000 + 12))
                self.assertEqual(image.print_signal_out(), 0x1000 + out_offset)

    def test_missing_routine_or_instruction_is_an_error(self):
        cases = [
            ("no CPUID in the query", lambda: self.locate(b"\x90" * 8, self.SIGNAL_PLAIN).debugger_query_cpuid()),
            ("routine absent from the map",
             lambda: self.locate(self.QUERY, self.SIGNAL_PLAIN, ("Other", "DebuggerPrintSignal")).debugger_query_cpuid()),
            ("no OUT in the signal", lambda: self.locate(self.QUERY, b"\x90\xc3").print_signal_out()),
        ]
        for what, call in cases:
            with self.subTest(what):
                self.assertRaises(ImageMapError, call)


def pe32_plus(subsystem, pe=0x80):
    """The headers of a PE32+ file up to the subsystem field and a little beyond."""
    image = bytearray(pe + 24 + 112)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, pe)
    image[pe:pe + 4] = b"PE\0\0"
    struct.pack_into("<HH", image, pe + 4, 0x8664, 0)
    struct.pack_into("<H", image, pe + 24, 0x20B)
    struct.pack_into("<H", image, pe + 24 + 68, subsystem)
    return bytes(image)


class SubsystemPatchTest(unittest.TestCase):
    def test_only_the_subsystem_changes(self):
        for pe in (0x40, 0x80, 0xF8):
            with self.subTest(pe=hex(pe)):
                image = pe32_plus(11, pe)
                patched = with_subsystem(image, 10)
                self.assertEqual(struct.unpack_from("<H", patched, pe + 24 + 68)[0], 10)
                changed = [offset for offset in range(len(image)) if image[offset] != patched[offset]]
                self.assertEqual(changed, [pe + 24 + 68])

    def test_what_is_not_a_pe32_plus_image_is_refused(self):
        good = pe32_plus(11)
        no_signature = bytearray(good)
        no_signature[0x80:0x84] = b"XX\0\0"
        pe32 = bytearray(good)
        struct.pack_into("<H", pe32, 0x80 + 24, 0x10B)
        cases = [("no MZ", b"ZM" + good[2:]), ("no PE signature", bytes(no_signature)), ("PE32, not PE32+", bytes(pe32)),
                 ("cut before the subsystem", good[:0x80 + 24 + 60])]
        for what, image in cases:
            with self.subTest(what):
                self.assertRaises(PeImageError, with_subsystem, image, 10)

    def test_the_copy_goes_beside_and_never_over_a_file(self):
        with tempfile.TemporaryDirectory() as directory:
            original = os.path.join(directory, "SetupMirrorDxe.efi")
            with open(original, "wb") as file:
                file.write(pe32_plus(11))
            copy = patched_subsystem_copy(original, os.path.join(directory, "patched"), 12)
            with open(copy, "rb") as file:
                self.assertEqual(struct.unpack_from("<H", file.read(), 0x80 + 24 + 68)[0], 12)
            with open(original, "rb") as file:
                self.assertEqual(file.read(), pe32_plus(11))
            self.assertRaises(FileExistsError, patched_subsystem_copy, original, os.path.join(directory, "patched"), 10)


class VariedRecordsTest(unittest.TestCase):
    def test_a_seed_gives_the_same_varied_records_again(self):
        first, again, other = varied_records(7), varied_records(7), varied_records(8)
        self.assertEqual(first, again)
        self.assertNotEqual(first["Setup"], other["Setup"])
        self.assertEqual((len(first["Setup"]), len(first["KivSetupSSP"])), (4026, 1668))
        # Varied, not a fill: most byte values occur.
        self.assertGreater(len(set(first["Setup"])), 200)
        self.assertGreater(len(set(first["KivSetupSSP"])), 200)


class SplitBootsTest(unittest.TestCase):
    def test_a_boot_ends_with_the_write_that_resets(self):
        kit = ("com1", "@kit trigger installing")
        keyboard, control = ("out", 0x64, 1, 0xFE), ("out", 0xCF9, 1, 0x06)
        post = ("out", 0x80, 4, 0x00090869)
        cases = [
            ("no reset: one boot", [kit, post], [[kit, post]]),
            ("the keyboard controller's pulse", [kit, keyboard, post], [[kit, keyboard], [post]]),
            ("the reset control register, twice", [control, kit, control], [[control], [kit, control], []]),
            # 0xFE to 0xCF9 or 0x06 to 0x64 resets nothing.
            ("other values on the reset ports", [("out", 0xCF9, 1, 0xFE), ("out", 0x64, 1, 0x06)],
             [[("out", 0xCF9, 1, 0xFE), ("out", 0x64, 1, 0x06)]]),
        ]
        for what, events, expected in cases:
            with self.subTest(what):
                self.assertEqual(split_boots(events), expected)


def store_file(variables, authenticated=True, store_size=0x1000):
    """A pflash variable file: a 72-byte volume header, the store header,
    then each (name, GUID text, state, attributes, data) in the layout
    OVMF's variable driver writes."""
    header = bytearray(72)
    header[40:44] = b"_FVH"
    struct.pack_into("<H", header, 48, 72)
    signature = ("AAF32C78-947B-439A-A180-2E144EC37792" if authenticated else "DDCF3616-3275-4164-98B6-FE85707FFE7D")
    store = bytearray(uuid.UUID(signature).bytes_le + struct.pack("<IBBHI", store_size, 0x5A, 0xFE, 0, 0))
    for name, guid, state, attributes, data in variables:
        encoded = (name + "\0").encode("utf-16-le")
        fields = struct.pack("<HBBI", 0x55AA, state, 0, attributes)
        if authenticated:
            fields += bytes(8 + 16 + 4)  # monotonic count, time stamp, key index
        fields += struct.pack("<II", len(encoded), len(data)) + uuid.UUID(guid).bytes_le
        store += fields + encoded + data
        store += b"\xff" * (-len(store) % 4)
    store += b"\xff" * (store_size - len(store))
    return bytes(header + store)


class VariableStoreTest(unittest.TestCase):
    GUID = "3A997502-647A-4C82-998E-52EF9486A247"

    def test_live_variables_and_their_bytes(self):
        rng = random.Random(0x5EED)
        old, new, other = rng.randbytes(1668), rng.randbytes(1668), rng.randbytes(rng.randrange(1, 9))
        for authenticated in (True, False):
            with self.subTest(authenticated=authenticated):
                data = store_file([("KivSetupSSP", self.GUID, 0x3C, 7, old),  # replaced: deleted
                                   ("Odd1", self.GUID, 0x3F, 3, other),  # name and data sizes no multiple of 4
                                   ("KivSetupSSP", self.GUID, 0x3F, 7, new),
                                   ("Gone", self.GUID, 0x3C, 7, b"x")], authenticated)
                self.assertEqual(read_variables(data), {("Odd1", self.GUID): (3, other),
                                                        ("KivSetupSSP", self.GUID): (7, new)})

    def test_what_is_no_store_is_refused(self):
        good = store_file([("A", self.GUID, 0x3F, 7, b"abc")])
        unformatted = bytearray(good)
        unformatted[72 + 20] = 0xFF
        overlong = store_file([("A", self.GUID, 0x3F, 7, bytes(300))], store_size=0x100)
        for what, data in (("no volume header", b"\0" * 40 + good[40:].replace(b"_FVH", b"_XXX")),
                           ("store not formatted", bytes(unformatted)),
                           ("a variable past the store's end", overlong[:72 + 0x100])):
            with self.subTest(what):
                self.assertRaises(StoreError, read_variables, data)


if __name__ == "__main__":
    unittest.main()
